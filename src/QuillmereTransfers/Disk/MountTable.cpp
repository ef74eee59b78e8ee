/*
 * Looks up the file system kind of a mount ID in a map parsed from /proc/self/mountinfo. Each
 * lookup takes the mutex, polls the open table for changes, parses it again if needed, then
 * searches the map. The descriptor stays open between lookups because the kernel tracks changes
 * per open file.
 */
#include "QuillmereTransfers/Disk/MountTable.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <unistd.h>

namespace quillmere {

namespace {

// The whole table; empty where it cannot be read.
std::string readWhole(int fd) {
    std::string text;
    // The descriptor is reused, so without the rewind a second read would start at the end and
    // find nothing.
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        return text;
    }
    char buffer[16384];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            // Drops what was read so far, so half a table never passes for the whole.
            return {};
        }
        if (count == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

} // namespace

MountTable::MountTable() : table_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {}

bool MountTable::changedLocked() const {
    if (!read_ || !table_) {
        return true;
    }
    // The kernel marks the open table with a priority event once after each mount or unmount.
    pollfd watched{table_.get(), POLLPRI, 0};
    // A zero timeout makes this a look, not a wait.
    const int ready = ::poll(&watched, 1, 0);
    return ready != 0 && (ready < 0 || (watched.revents & (POLLPRI | POLLERR | POLLNVAL)) != 0);
}

void MountTable::readLocked() {
    kinds_.clear();
    if (!table_) {
        table_ = FileDescriptor(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    }
    if (!table_) {
        read_ = false;
        return;
    }
    const std::string text = readWhole(table_.get());
    std::string_view rest(text);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // "<id> <parent> ... - <kind> <source> <options>"
        std::uint64_t id = 0;
        const auto [afterID, error] = std::from_chars(line.data(), line.data() + line.size(), id);
        const std::size_t separator = line.find(" - ");
        if (error != std::errc() || afterID == line.data() || separator == std::string_view::npos) {
            continue;
        }
        const std::size_t start = separator + 3;
        // For "36 25 8:1 / /mnt rw - ext4 /dev/sda1 rw" this stores "ext4" under 36; with no space
        // after the kind, substr stops at the line's end.
        kinds_.insert_or_assign(id, std::string(line.substr(start, line.find(' ', start) - start)));
    }
    // The poll has already used up the change event, so a failed read must leave this false for
    // the next lookup to try again.
    read_ = !text.empty();
}

std::string MountTable::fileSystemOf(std::uint64_t mountID) {
    std::lock_guard lock(mutex_);
    bool fresh = false;
    if (changedLocked()) {
        readLocked();
        fresh = true;
    }
    auto found = kinds_.find(mountID);
    if (found == kinds_.end() && !fresh) {
        // A mount the table did not list when it was read is asked of the table itself.
        readLocked();
        found = kinds_.find(mountID);
    }
    return found == kinds_.end() ? std::string() : found->second;
}

} // namespace quillmere
