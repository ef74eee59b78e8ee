/*
 * Stops reads of one file at the kernel's permission check until told to let them go. The
 * constructor marks the file and starts a thread that polls the fanotify group and an eventfd; a
 * read event is either allowed at once or left unanswered, which keeps its reader blocked. Opening
 * writes to the eventfd, whereupon the thread answers what it kept and closes the group. The mutex
 * guards the list of held processes, which is filled by the thread and read by the test.
 */
#include "support/ServedFileReadGate.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <system_error>
#include <unistd.h>

namespace quillmere::testing {

namespace fs = std::filesystem;

namespace {

void answer(int group, int eventFile, std::uint32_t response) {
    const fanotify_response reply{eventFile, response};
    // A reader killed while held is gone from the kernel's list: its answer has no one to go to.
    [[maybe_unused]] const ssize_t written = ::write(group, &reply, sizeof reply);
    ::close(eventFile);
}

} // namespace

ServedFileReadGate::ServedFileReadGate(const fs::path& file, std::uint64_t holdFrom)
    : file_(fs::canonical(file)), holdFrom_(holdFrom) {
    // Permission events need a group of the content class; a plain notification group can't ask
    // for them.
    group_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (group_ < 0) {
        throw std::system_error(errno, std::generic_category(), "fanotify_init");
    }
    if (::fanotify_mark(group_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, file_.c_str()) != 0) {
        // Saved first, because close may change errno.
        const int error = errno;
        ::close(group_);
        throw std::system_error(error, std::generic_category(), "fanotify_mark " + file_.string());
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) {
        const int error = errno;
        ::close(group_);
        throw std::system_error(error, std::generic_category(), "eventfd");
    }
    // Started last, so that the thread finds every field set and a throw above leaves no thread to
    // join.
    watcher_ = std::thread([this] { watch(); });
}

ServedFileReadGate::~ServedFileReadGate() {
    open();
    ::close(wake_);
}

void ServedFileReadGate::open() {
    // The destructor's call after an explicit open ends here, since the thread has been joined
    // already.
    if (!watcher_.joinable()) {
        return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
    // Joined before the mutex is taken: the thread locks it to record a reader, so waiting with it
    // held could deadlock.
    watcher_.join();
    std::lock_guard lock(mutex_);
    holding_.clear();
}

bool ServedFileReadGate::waitUntilHolding(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return !holding_.empty(); });
}

std::vector<pid_t> ServedFileReadGate::holding() const {
    std::lock_guard lock(mutex_);
    return holding_;
}

// Where the reader's descriptor of the file stands: the start of the read it asks permission for (a server
// seeks, then reads). The furthest one when it has the file open more than once.
std::uint64_t ServedFileReadGate::readerOffset(pid_t reader) const {
    std::uint64_t furthest = 0;
    const fs::path descriptors = fs::path("/proc") / std::to_string(reader) / "fd";
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(descriptors, error)) {
        std::error_code unreadable;
        // The link gives the resolved path, which is why the constructor makes file_ canonical.
        if (fs::read_symlink(entry.path(), unreadable) != file_) {
            continue;
        }
        std::ifstream info(fs::path("/proc") / std::to_string(reader) / "fdinfo" / entry.path().filename());
        for (std::string key; info >> key;) {
            if (key == "pos:") {
                std::uint64_t position = 0;
                info >> position;
                furthest = std::max(furthest, position);
                break;
            }
        }
    }
    return furthest;
}

void ServedFileReadGate::watch() {
    std::vector<int> held;
    alignas(fanotify_event_metadata) std::array<char, 8192> buffer{};
    for (;;) {
        std::array<pollfd, 2> waits{{{group_, POLLIN, 0}, {wake_, POLLIN, 0}}};
        if (::poll(waits.data(), waits.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // Looked at before the group, so that opening wins over events still queued; the kernel
        // allows those when the group closes.
        if (waits[1].revents != 0) {
            break;
        }
        const ssize_t length = ::read(group_, buffer.data(), buffer.size());
        if (length <= 0) {
            continue;
        }
        const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer.data());
        for (ssize_t left = length; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            // An event without a descriptor, such as a queue overflow, has no reader to answer.
            if (event->fd < 0) {
                continue;
            }
            // Only the start of the read counts: with holdFrom_ at 1000, a reader standing at 999
            // passes and one at 1000 is held.
            if ((event->mask & FAN_ACCESS_PERM) == 0 || readerOffset(event->pid) < holdFrom_) {
                answer(group_, event->fd, FAN_ALLOW);
                continue;
            }
            // Kept open and unanswered until the loop ends; that alone blocks the reader.
            held.push_back(event->fd);
            std::lock_guard lock(mutex_);
            holding_.push_back(event->pid);
            changed_.notify_all();
        }
    }
    for (const int eventFile : held) {
        answer(group_, eventFile, FAN_ALLOW);
    }
    // Without the group the file has no watch: every later read goes through at once.
    ::close(group_);
}

} // namespace quillmere::testing
