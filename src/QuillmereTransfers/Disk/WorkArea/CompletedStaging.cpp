#include "QuillmereTransfers/Disk/WorkArea/CompletedStaging.h"

#include "QuillmereTransfers/Disk/WorkArea/DownloadWorkArea.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere {

bool CompletedStaging::remove() const noexcept {
    // The name is looked at before anything goes: the manifest stays where the folder is not at its name,
    // for the full removal to find it.
    struct stat atName {};
    if (::fstatat(destination_.fd(), name_.c_str(), &atName, AT_SYMLINK_NOFOLLOW) != 0 ||
        atName.st_dev != staging_.device() || atName.st_ino != staging_.inode()) {
        return false;
    }
    const std::string manifest(DownloadWorkArea::manifestName);
    if (::unlinkat(staging_.fd(), manifest.c_str(), 0) != 0 && errno != ENOENT) {
        return false;
    }
    // Only an empty folder goes: whatever else is in it stays for the full removal, which judges it.
    return ::unlinkat(destination_.fd(), name_.c_str(), AT_REMOVEDIR) == 0;
}

} // namespace quillmere
