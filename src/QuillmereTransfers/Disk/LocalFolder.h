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
    // The folder's device and inode, read once when it was opened: a folder held open keeps both (on FUSE
    // too), so callers that key or compare by them need not ask the disk again.
    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }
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
    // Creates a folder with exactly `mode`, where the file system keeps modes (FAT and some FUSE file
    // systems keep none: there the folder is as they make it).
    void createFolder(std::string_view name, mode_t mode) const;

    // Names in the folder, without "." and "..".
    std::vector<std::string> names() const { return names(fd()); }
    // The same of the folder open as `folderFD` (opened for real, never O_PATH).
    static std::vector<std::string> names(int folderFD);
    bool isEmpty() const;

    // Removes a name of a file (or a link, never followed); nothing there is no error. Only for names that
    // nothing but this code uses: every other removal goes through ItemOwnership.
    void removeFile(std::string_view name) const;

    // Renames `name` to `targetName` in `target` only if nothing is there (RENAME_NOREPLACE); keeps device
    // and inode. Returns 0 or the error number: EEXIST or ENOTEMPTY when the name is taken, one that
    // refusesExclusiveRename() recognises where the file system cannot rename without replacing.
    int renameExclusively(std::string_view name, const LocalFolder& target,
                          std::string_view targetName) const;
    // Whether a failed exclusive rename's error says that the file system offers none (network shares, some
    // FUSE file systems), rather than that this rename failed.
    static bool refusesExclusiveRename(int error);
    // Renames `name` to `targetName` in `target`, replacing what is there (for a folder, only an empty
    // folder); returns 0 or the error number. Only for filling a placeholder this code made, or for a name
    // nothing but this code uses.
    int renameOver(std::string_view name, const LocalFolder& target, std::string_view targetName) const;
    // Renames `name` to `targetName` in `target` where nothing is there: exclusively where the file system
    // can, else after a look at the name (what is put there between the look and the rename is replaced,
    // for a folder only an empty one). Returns 0, EEXIST when the name is taken, or the error number. Only
    // for moving back or into place an item that the engine made or examined.
    int renameWhereFree(std::string_view name, const LocalFolder& target, std::string_view targetName) const;
    // Links the file `name` as `targetName` in `target`, which must be free; returns 0 or the error number.
    int link(std::string_view name, const LocalFolder& target, std::string_view targetName) const;
    // Whether a failed link's error says that the file system makes no links (exFAT, FAT), rather than that
    // this link failed.
    static bool refusesLinks(int error);
    // Whether a create or link that failed with `error` at a name in this folder failed for that name alone:
    // the folder still has a name and lets this process write into it, so the refusal is no question of
    // permission nor of a folder gone, and the error is one that file systems give for a name they cannot
    // store, whichever their driver picks (EINVAL, EILSEQ; EPERM from FAT through FUSE for any character
    // outside ASCII or one that FAT forbids; ENOENT from exFAT through FUSE for `:?*"<>|\` and control
    // characters).
    bool refusesName(int error) const;
    // The same for a rename of `sourceName` in `source` to a name in this folder: an ENOENT counts only
    // while the source is still there.
    bool refusesName(int error, const LocalFolder& source, std::string_view sourceName) const;
    // Whether this process may make, remove and rename items in the folder.
    bool grantsWriting() const;
    // Whether `name` leads to the item open as `held`, as far as the held item shows now: it still has a name
    // and the same device and inode (opened for real, on FUSE too, its inode is not handed out again while
    // open). An item that no longer shows its attributes, or has no name left, leads nowhere.
    bool leadsTo(std::string_view name, int held) const;
    // Whether the items open as `first` and `second` are one: the same device and inode. Proof only where
    // one of them is held open for real while the other is opened (its inode is not handed out meanwhile).
    static bool isSameItem(int first, int second);
    // Removes the folder `name` if it is empty; false when it is not, or when nothing is there.
    bool removeEmptyFolder(std::string_view name) const;
    // The item `name` itself, opened to hold and examine it, never to write (a link is not followed). A real
    // open: a FUSE daemon never sees an O_PATH one.
    FileDescriptor openItem(std::string_view name) const;
    // Replaces `targetName` with `name` in this folder (the last step of an atomic write).
    void replace(std::string_view name, std::string_view targetName) const;

private:
    explicit LocalFolder(FileDescriptor fd);
    LocalFolder(FileDescriptor fd, dev_t device, ino_t inode)
        : fd_(std::move(fd)), device_(device), inode_(inode) {}

    FileDescriptor fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

} // namespace quillmere
