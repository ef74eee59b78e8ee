#include "QuillmereTransfers/Disk/WorkArea/CompletedStaging.h"

#include "QuillmereTransfers/Disk/WorkArea/DownloadWorkArea.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere {

namespace {

// Whether the folder open as `fd` holds the manifest and nothing else but the slot at its temporary name,
// which may hold the record, read through that very descriptor: no new open, and no other name than those
// the run wrote. `slot`: whether the slot is there.
bool holdsManifestAlone(int fd, bool& slot) {
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        return false;
    }
    alignas(dirent64) char buffer[4096];
    bool manifest = false;
    for (;;) {
        const ssize_t count = ::getdents64(fd, buffer, sizeof buffer);
        if (count <= 0) {
            return count == 0 && manifest;
        }
        for (ssize_t offset = 0; offset < count;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
            const std::string_view name(entry->d_name);
            if (name == DownloadWorkArea::manifestName) {
                manifest = true;
            } else if (name == DownloadWorkArea::manifestTemporaryName) {
                slot = true;
            } else if (name != "." && name != "..") {
                return false;
            }
            offset += entry->d_reclen;
        }
    }
}

} // namespace

bool CompletedStaging::remove() const noexcept {
    struct stat atName {};
    bool slot = false;
    if (::fstatat(destination_.fd(), name_.c_str(), &atName, AT_SYMLINK_NOFOLLOW) != 0 ||
        atName.st_dev != staging_.device() || atName.st_ino != staging_.inode() ||
        !holdsManifestAlone(staging_.fd(), slot)) {
        return false;
    }
    const std::string temporary(DownloadWorkArea::manifestTemporaryName);
    if (slot && ::unlinkat(staging_.fd(), temporary.c_str(), 0) != 0 && errno != ENOENT) {
        return false;
    }
    const std::string manifest(DownloadWorkArea::manifestName);
    if (::unlinkat(staging_.fd(), manifest.c_str(), 0) != 0 && errno != ENOENT) {
        return false;
    }
    // Only an empty folder goes: what came in since the look stays, for the full removal to judge.
    return ::unlinkat(destination_.fd(), name_.c_str(), AT_REMOVEDIR) == 0;
}

} // namespace quillmere
