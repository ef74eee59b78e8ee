/*
 * Resolves a job's destination to a folder, holds access to it, and tells whether it is still the
 * folder the job chose. The constructor resolves, starts access and then checks folder and volume;
 * a failed check ends the access before throwing. Volume checks go through volumeOf(), which reads
 * the file system and whether the path is a mount root, and isRecordedVolume() compares that with
 * what the destination stored. Started access is tracked by scoped_ alone, which a move hands over
 * and stop() clears.
 */
#include "QuillmereTransfers/Disk/DestinationAccess.h"

#include "QuillmereTransfers/Job/DownloadError.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

namespace quillmere {

namespace {

class FolderPathResolver final : public DestinationResolver {
public:
    URL resolve(const DownloadDestination& destination) override { return destination.directory; }
    bool startAccessing(const URL&) override { return false; }
    void stopAccessing(const URL&) noexcept override {}
};

// Used when the destination recorded no volume: stat follows symbolic links, so a link to a folder
// passes.
bool isExistingFolder(const URL& url) {
    const std::optional<std::string> path = url.fileSystemPath();
    if (!path) {
        return false;
    }
    struct stat status {};
    return ::stat(path->c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

std::optional<DestinationVolume> DestinationAccess::volumeOf(const URL& url, MountTable* mounts) {
    return volumeOf(url, mounts, nullptr);
}

std::optional<DestinationVolume> DestinationAccess::volumeOf(const URL& url, MountTable* mounts,
                                                             bool* isFolder) {
    const std::optional<std::string> path = url.fileSystemPath();
    struct statx status {};
    // Flags of 0 follow a symbolic link, so the answer is about the folder it leads to.
    if (!path || ::statx(AT_FDCWD, path->c_str(), 0, STATX_MNT_ID | STATX_TYPE, &status) != 0) {
        return std::nullopt;
    }
    if (isFolder != nullptr) {
        *isFolder = (status.stx_mask & STATX_TYPE) != 0 && S_ISDIR(status.stx_mode);
    }
    DestinationVolume volume;
    // The mask says whether the kernel reports this attribute here; a clear attribute bit means
    // "not a mount root" only when its mask bit is set.
    if ((status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        volume.mountRoot = (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    } else {
        // Otherwise the folder is compared with its parent: a different device means a mount
        // begins here, and the same inode on the same device means "/", whose ".." is itself.
        struct stat parent {};
        volume.mountRoot = ::stat((*path + "/..").c_str(), &parent) == 0 &&
                           (parent.st_dev != makedev(status.stx_dev_major, status.stx_dev_minor) ||
                            parent.st_ino == status.stx_ino);
    }
    if ((status.stx_mask & STATX_MNT_ID) != 0) {
        if (mounts) {
            volume.fileSystem = mounts->fileSystemOf(status.stx_mnt_id);
        } else {
            // With no shared table, one is made for this single look and dropped.
            MountTable once;
            volume.fileSystem = once.fileSystemOf(status.stx_mnt_id);
        }
    }
    // Without a name from the mount table, the file system's type number stands in as decimal
    // text: a type of 0x10 becomes "16".
    if (volume.fileSystem.empty()) {
        struct statfs system {};
        if (::statfs(path->c_str(), &system) != 0) {
            return std::nullopt;
        }
        volume.fileSystem = std::to_string(static_cast<unsigned long>(system.f_type));
    }
    return volume;
}

std::optional<std::uint64_t> DestinationAccess::reportedFreeSpace() const {
    const std::optional<std::string> path = url_.fileSystemPath();
    struct statvfs volume {};
    if (!path || ::statvfs(path->c_str(), &volume) != 0) {
        return std::nullopt;
    }
    // Both factors are widened before multiplying, so that narrower system types cannot wrap: 1000
    // blocks of 4096 bytes give 4096000.
    return static_cast<std::uint64_t>(volume.f_bavail) * static_cast<std::uint64_t>(volume.f_frsize);
}

bool DestinationAccess::signalsDiskGone(int error) {
    return error == ENOTCONN || error == ENODEV || error == ENXIO || error == ESHUTDOWN;
}

bool DestinationAccess::onRecordedVolume() const {
    if (!volume_) {
        return true;
    }
    const std::optional<DestinationVolume> now = volumeOf(url_, mounts_.get());
    return now && isRecordedVolume(*now);
}

bool DestinationAccess::isRecordedVolume(const DestinationVolume& now) const {
    // A folder recorded as a mount root must still be one, which tells a mounted disk from the
    // plain folder left at its mount point. The reverse passes: recorded as no root, it may be one
    // now.
    return now.fileSystem == volume_->fileSystem && (now.mountRoot || !volume_->mountRoot);
}

bool DestinationAccess::isFolderOnRecordedVolume() const {
    if (!volume_) {
        return isExistingFolder(url_);
    }
    // One look answers both: what the path leads to, and what it is on.
    bool isFolder = false;
    const std::optional<DestinationVolume> now = volumeOf(url_, mounts_.get(), &isFolder);
    return isFolder && now && isRecordedVolume(*now);
}

std::shared_ptr<DestinationResolver> DestinationResolver::folderPath() {
    return std::make_shared<FolderPathResolver>();
}

DestinationAccess::DestinationAccess(const DownloadDestination& destination,
                                     std::shared_ptr<DestinationResolver> resolver,
                                     std::shared_ptr<MountTable> mounts)
    : resolver_(resolver ? std::move(resolver) : DestinationResolver::folderPath()),
      mounts_(std::move(mounts)), volume_(destination.volume) {
    url_ = resolver_->resolve(destination);
    scoped_ = resolver_->startAccessing(url_);
    // The destructor does not run for an object whose constructor throws, so started access has to
    // be ended here.
    if (!isFolderOnRecordedVolume()) {
        stop();
        throw DownloadError::invalidDestination();
    }
}

bool DestinationAccess::answers() const {
    const std::optional<std::string> path = url_.fileSystemPath();
    if (!path) {
        return false;
    }
    const int fd = ::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // From here the stream owns fd and closedir closes it; fd is closed by hand only where
    // fdopendir failed.
    const std::unique_ptr<DIR, int (*)(DIR*)> folder(::fdopendir(fd), ::closedir);
    if (!folder) {
        ::close(fd);
        return false;
    }
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared first. A null with errno still 0 counts as an answer.
    errno = 0;
    return (::readdir(folder.get()) != nullptr || errno == 0) && onRecordedVolume();
}

DestinationAccess::~DestinationAccess() {
    stop();
}

// The resolver is copied rather than moved, so `other` stays whole; only the duty to end access
// passes over, and it is ended once.
DestinationAccess::DestinationAccess(DestinationAccess&& other) noexcept
    : resolver_(other.resolver_), mounts_(other.mounts_), volume_(other.volume_), url_(other.url_),
      scoped_(std::exchange(other.scoped_, false)) {}

void DestinationAccess::stop() noexcept {
    if (scoped_) {
        // Cleared before the call, so a later stop() or the destructor does nothing.
        scoped_ = false;
        resolver_->stopAccessing(url_);
    }
}

} // namespace quillmere
