/*
 * Works on items by name relative to one open directory descriptor, so renaming the folder or
 * putting another at its path does not redirect the work. Only opening by path follows a final
 * symbolic link; lookups by name take a link as itself. Failures throw, except that the renames to
 * a target folder and the hard link return errno, 0 for success, which the predicates then sort
 * into a missing feature, a rejected name or something else.
 */
#include "QuillmereTransfers/Disk/LocalFolder.h"

#include "QuillmereCore/DurableFile.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <stdio.h>
#include <unistd.h>

namespace quillmere {

namespace {

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

std::string nameString(std::string_view name) {
    return std::string(name);
}

// A file system that keeps no modes answers a change of one with one of these.
bool refusesModes(int error) {
    return error == EPERM || error == ENOSYS || error == EOPNOTSUPP;
}

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

} // namespace

LocalFolder::LocalFolder(FileDescriptor fd) : fd_(std::move(fd)) {
    struct stat status {};
    if (::fstat(fd_.get(), &status) != 0) {
        throwSystemError(errno, "fstat folder");
    }
    device_ = status.st_dev;
    inode_ = status.st_ino;
}

LocalFolder LocalFolder::open(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), folderFlags));
    if (!fd) {
        throwSystemError(errno, "open folder");
    }
    return LocalFolder(std::move(fd));
}

LocalFolder LocalFolder::duplicate() const {
    FileDescriptor fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd) {
        throwSystemError(errno, "dup folder");
    }
    return LocalFolder(std::move(fd), device_, inode_);
}

LocalFolder LocalFolder::openFolder(std::string_view name) const {
    FileDescriptor fd(::openat(fd_.get(), nameString(name).c_str(), folderFlags | O_NOFOLLOW));
    if (!fd) {
        throwSystemError(errno, "open folder");
    }
    return LocalFolder(std::move(fd));
}

std::optional<struct stat> LocalFolder::itemStatus(std::string_view name) const {
    struct stat status {};
    if (::fstatat(fd_.get(), nameString(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        // Only a missing name gives nullopt; a denied or failed lookup throws, so that it is not
        // taken for a free name. A dangling link counts as an item.
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throwSystemError(errno, "fstatat");
    }
    return status;
}

struct stat LocalFolder::status() const {
    struct stat status {};
    if (::fstat(fd_.get(), &status) != 0) {
        throwSystemError(errno, "fstat folder");
    }
    return status;
}

FileDescriptor LocalFolder::openFile(std::string_view name, int flags, mode_t mode) const {
    FileDescriptor fd(::openat(fd_.get(), nameString(name).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
        throwSystemError(errno, "open file");
    }
    return fd;
}

FileDescriptor LocalFolder::createFile(std::string_view name, int flags, mode_t mode) const {
    // O_EXCL fails with EEXIST on any item, even a dangling link. The umask still applies here:
    // 0666 under 022 gives 0644.
    FileDescriptor fd(::openat(fd_.get(), nameString(name).c_str(),
                               flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
        throwSystemError(errno, "create file");
    }
    return fd;
}

void LocalFolder::createFolder(std::string_view name, mode_t mode) const {
    if (::mkdirat(fd_.get(), nameString(name).c_str(), mode) != 0) {
        throwSystemError(errno, "create folder");
    }
    // mkdir applies the umask; the folder must have exactly the asked permissions. The new folder is
    // changed through its own descriptor so that a link swapped in meanwhile is refused.
    const FileDescriptor created(::openat(fd_.get(), nameString(name).c_str(), folderFlags | O_NOFOLLOW));
    if (!created) {
        throwSystemError(errno, "open folder");
    }
    // With 0777 asked and a umask of 022, mkdirat made 0755 and this sets 0777. A file system
    // without modes is let pass; other failures throw with the folder already made.
    if (::fchmod(created.get(), mode) != 0 && !refusesModes(errno)) {
        throwSystemError(errno, "chmod folder");
    }
}

std::vector<std::string> LocalFolder::names(int folderFD) {
    // Opening "." gives a read position of its own; a dup would share the one of folderFD, and a
    // second listing could start at the end.
    const int copy = ::openat(folderFD, ".", folderFlags);
    if (copy < 0) {
        throwSystemError(errno, "open folder");
    }
    std::unique_ptr<DIR, DirectoryCloser> directory(::fdopendir(copy));
    if (!directory) {
        // fdopendir owns the descriptor only when it succeeds, so here it is closed by hand, after
        // errno is saved from being overwritten.
        const int error = errno;
        ::close(copy);
        throwSystemError(error, "fdopendir");
    }
    std::vector<std::string> result;
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(directory.get());
        if (entry == nullptr) {
            if (errno != 0) {
                throwSystemError(errno, "readdir");
            }
            break;
        }
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            result.emplace_back(name);
        }
    }
    return result;
}

bool LocalFolder::isEmpty() const {
    return names().empty();
}

void LocalFolder::removeFile(std::string_view name) const {
    // A name already gone counts as removed, so a repeated call succeeds. Flag 0 makes a folder
    // fail instead of being removed.
    if (::unlinkat(fd_.get(), nameString(name).c_str(), 0) != 0 && errno != ENOENT) {
        throwSystemError(errno, "unlink");
    }
}

int LocalFolder::renameExclusively(std::string_view name, const LocalFolder& target,
                                   std::string_view targetName) const {
    if (::renameat2(fd_.get(), nameString(name).c_str(), target.fd(), nameString(targetName).c_str(),
                    RENAME_NOREPLACE) != 0) {
        return errno;
    }
    return 0;
}

bool LocalFolder::refusesExclusiveRename(int error) {
    // EINVAL for an unknown flag; ENOSYS on old kernels; EOPNOTSUPP from some FUSE file systems.
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

int LocalFolder::renameOver(std::string_view name, const LocalFolder& target,
                            std::string_view targetName) const {
    if (::renameat(fd_.get(), nameString(name).c_str(), target.fd(), nameString(targetName).c_str()) != 0) {
        return errno;
    }
    return 0;
}

int LocalFolder::renameWhereFree(std::string_view name, const LocalFolder& target,
                                 std::string_view targetName) const {
    const int result = renameExclusively(name, target, targetName);
    // Any answer but a refusal is final, EEXIST included. After a refusal the target is looked up
    // first, since a plain rename would replace a file there; that lookup may throw where the rest
    // returns errno.
    if (!refusesExclusiveRename(result)) {
        return result;
    }
    return target.itemStatus(targetName) ? EEXIST : renameOver(name, target, targetName);
}

int LocalFolder::link(std::string_view name, const LocalFolder& target, std::string_view targetName) const {
    if (::linkat(fd_.get(), nameString(name).c_str(), target.fd(), nameString(targetName).c_str(), 0) != 0) {
        return errno;
    }
    return 0;
}

bool LocalFolder::refusesLinks(int error) {
    // EPERM from exFAT and FAT through FUSE, and from fuse itself where the file system implements no links.
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS;
}

bool LocalFolder::refusesName(int error) const {
    // These errors can blame the name or the folder. Once the folder proves present and writable,
    // the name is taken as the cause, as with a ":" that FAT rejects with EINVAL.
    if (error != EPERM && error != EINVAL && error != EILSEQ && error != ENOENT) {
        return false;
    }
    struct stat folder {};
    // A folder removed meanwhile has no name left: nothing can be made in it, whatever the name.
    return ::fstat(fd_.get(), &folder) == 0 && folder.st_nlink > 0 && grantsWriting();
}

bool LocalFolder::refusesName(int error, const LocalFolder& source, std::string_view sourceName) const {
    // In a move, ENOENT may also mean that the source is gone, so it blames the target name only
    // while the source still exists.
    return refusesName(error) && (error != ENOENT || source.itemStatus(sourceName).has_value());
}

bool LocalFolder::grantsWriting() const {
    // Making an entry needs both write and search permission. AT_EACCESS asks for the effective
    // user, by whom the other calls are judged, not the real one.
    return ::faccessat(fd_.get(), ".", W_OK | X_OK, AT_EACCESS) == 0;
}

bool LocalFolder::leadsTo(std::string_view name, int held) const {
    struct stat item {};
    // ntfs-3g fails an fstat once the item's name is gone.
    if (::fstat(held, &item) != 0 || item.st_nlink == 0) {
        return false;
    }
    const std::optional<struct stat> status = itemStatus(name);
    // Inode numbers repeat between file systems, so the device must match too. `held` being open
    // keeps its number from passing to another item; a second hard link to it also gives true.
    return status && status->st_dev == item.st_dev && status->st_ino == item.st_ino;
}

bool LocalFolder::isSameItem(int first, int second) {
    struct stat a {};
    struct stat b {};
    return ::fstat(first, &a) == 0 && ::fstat(second, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

bool LocalFolder::removeEmptyFolder(std::string_view name) const {
    if (::unlinkat(fd_.get(), nameString(name).c_str(), AT_REMOVEDIR) == 0) {
        return true;
    }
    // POSIX lets a folder with entries be reported by either of the first two errors. True is left
    // for a folder this very call removed.
    if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOENT) {
        return false;
    }
    // Saved because the checks below may overwrite errno; an empty folder refused with EPERM falls
    // through and throws this error.
    const int error = errno;
    // fusefat refuses to remove a folder that holds anything with EPERM.
    if (error == EPERM) {
        const std::optional<struct stat> status = itemStatus(name);
        if (status && S_ISDIR(status->st_mode) && !openFolder(name).isEmpty()) {
            return false;
        }
    }
    throwSystemError(error, "rmdir");
}

FileDescriptor LocalFolder::openItem(std::string_view name) const {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer; O_NOCTTY keeps a terminal from
    // becoming the process's controlling one.
    return openFile(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
}

void LocalFolder::replace(std::string_view name, std::string_view targetName) const {
    // A file already at targetName is replaced in one step, so another process opening that name
    // gets the old file or the new one.
    if (::renameat(fd_.get(), nameString(name).c_str(), fd_.get(), nameString(targetName).c_str()) != 0) {
        throwSystemError(errno, "rename");
    }
}

} // namespace quillmere
