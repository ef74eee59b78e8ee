#pragma once

#include "QuillmereCore/FileDescriptor.h"

#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace quillmere {

// An open local folder. Everything below it is reached by name relative to its descriptor and never through
// a symbolic link, so an item swapped for a link in a shared folder can never redirect a create, write,
// rename or removal to somewhere else. Failures throw std::system_error with the call's error number. Its
// changes are made durable through FolderSyncs, which keeps the record of the syncs that failed.
class LocalFolder {
public:
    // The folder at an absolute path. Links on the way are followed: this is a folder the user chose.
    static LocalFolder open(const std::string& path);

    LocalFolder(const LocalFolder&) = delete;
    LocalFolder& operator=(const LocalFolder&) = delete;
    LocalFolder(LocalFolder&&) noexcept = default;
    LocalFolder& operator=(LocalFolder&&) noexcept = default;

    int fd() const { return fd_.get(); }
    LocalFolder duplicate() const;

    // A folder inside this one; a link or a non-folder there fails (ELOOP, ENOTDIR).
    LocalFolder openFolder(std::string_view name) const;
    // The attributes of the item itself (a link is not followed); nullopt when nothing is there.
    std::optional<struct stat> itemStatus(std::string_view name) const;
    struct stat status() const;

    // Opens an item with `flags` (O_NOFOLLOW and O_CLOEXEC are added; `mode` applies with O_CREAT).
    FileDescriptor openFile(std::string_view name, int flags, mode_t mode = 0600) const;
    // Creates a file that must not exist yet (O_EXCL | O_NOFOLLOW).
    FileDescriptor createFile(std::string_view name, int flags, mode_t mode) const;
    void createFolder(std::string_view name, mode_t mode) const;

    // Names in the folder, without "." and "..".
    std::vector<std::string> names() const;
    bool isEmpty() const;

    // Removes an item and, for a folder, everything in it. Links are removed, never followed. Nothing
    // there is no error.
    void removeItem(std::string_view name) const;
    void removeFile(std::string_view name) const;

    // Renames `name` to `targetName` in `target` only if nothing is there (RENAME_NOREPLACE); keeps device
    // and inode. Returns 0 or the error number: EEXIST or ENOTEMPTY when the name is taken, one that
    // refusesExclusiveRename() recognises where the file system cannot rename without replacing.
    int renameExclusively(std::string_view name, const LocalFolder& target,
                          std::string_view targetName) const;
    // Whether a failed exclusive rename's error says that the file system offers none (network shares, some
    // FUSE file systems), rather than that this rename failed.
    static bool refusesExclusiveRename(int error);
    // Renames `name` to `targetName` in `target`, replacing an empty folder there; returns 0 or the error
    // number. Only for filling a placeholder this code made.
    int renameReplacingEmptyFolder(std::string_view name, const LocalFolder& target,
                                   std::string_view targetName) const;
    // Links the file `name` as `targetName` in `target`, which must be free; returns 0 or the error number.
    int link(std::string_view name, const LocalFolder& target, std::string_view targetName) const;
    // Whether `name` leads to the item open as `held` (open, its inode cannot be freed and handed out again,
    // so the same device and inode are the same item).
    bool leadsTo(std::string_view name, int held) const;
    // Removes `name` when it is another name of the regular file open as `file` (open, that file's inode
    // cannot be freed and handed out again meanwhile), never a file's only name; returns whether it did.
    bool removeOtherName(std::string_view name, int file) const;
    // Removes the folder `name` if it is empty; false when it is not, or when nothing is there.
    bool removeEmptyFolder(std::string_view name) const;
    // The item `name` itself, opened only to hold and examine it (O_PATH, a link is not followed).
    FileDescriptor openItem(std::string_view name) const;
    // Replaces `targetName` with `name` in this folder (the last step of an atomic write).
    void replace(std::string_view name, std::string_view targetName) const;

private:
    explicit LocalFolder(FileDescriptor fd) : fd_(std::move(fd)) {}

    FileDescriptor fd_;
};

} // namespace quillmere
