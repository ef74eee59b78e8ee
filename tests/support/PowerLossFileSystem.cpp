/*
 * Keeps a model in memory of the folders and files below the roots, in step with the disk. Each
 * record method takes a Call, which passes the gate and holds mutex_, makes the real call through
 * real(), and changes the model only when that call succeeded. Items are known by device and
 * inode, so a rename edits names and leaves the item's own record alone. After the first snapshot
 * the methods here change a folder's current entries and leave its durable ones as they are. Items
 * about to lose a name are first kept in the morgue, and what the model cannot follow is added to
 * faults_.
 */
#include "support/PowerLossFileSystem.h"

#include "support/PowerLossSystemCalls.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace quillmere::testing {

using namespace powerloss;

std::atomic<PowerLossFileSystem*> PowerLossFileSystem::active_{nullptr};

// MARK: Recording

PowerLossFileSystem::PowerLossFileSystem(std::vector<std::filesystem::path> roots,
                                         std::filesystem::path morgue)
    : morgue_(std::move(morgue)) {
    const Nested nested;
    // mkdirat fails with EEXIST on an existing folder, so leftovers of another run can never mix
    // with the items kept here.
    if (real().mkdirat(AT_FDCWD, morgue_.c_str(), 0700) != 0) {
        throw std::system_error(errno, std::generic_category(), "make the morgue " + morgue_.string());
    }
    morgueFolder_ = openFolderAt(AT_FDCWD, morgue_.c_str());
    struct stat morgueStatus {};
    if (!morgueFolder_ || ::fstat(morgueFolder_.get(), &morgueStatus) != 0) {
        throw std::system_error(errno, std::generic_category(), "open the morgue");
    }
    for (const std::filesystem::path& root : roots) {
        const FileDescriptor fd = openFolderAt(AT_FDCWD, root.c_str());
        struct stat status {};
        if (!fd || ::fstat(fd.get(), &status) != 0) {
            throw std::system_error(errno, std::generic_category(), "open the root " + root.string());
        }
        // Hard links and renames cannot cross file systems (EXDEV), and the morgue keeps items by
        // nothing else.
        if (status.st_dev != morgueStatus.st_dev) {
            throw std::invalid_argument("the morgue must be on the file system of every root");
        }
        roots_.emplace_back(root, keyOf(status));
        // The model is filled before active_ points here, so no interposed call can reach it yet
        // and no lock is needed.
        snapshot(fd.get(), keyOf(status));
    }
    PowerLossFileSystem* none = nullptr;
    if (!active_.compare_exchange_strong(none, this)) {
        throw std::logic_error("another PowerLossFileSystem records already");
    }
}

PowerLossFileSystem::~PowerLossFileSystem() {
    stopRecording();
    const Nested nested;
    // A power loss has already emptied the morgue and reset this descriptor; there is then nothing
    // left to remove.
    if (morgueFolder_) {
        emptyMorgue();
    }
}

void PowerLossFileSystem::onOperation(std::function<void(const FileOperation&)> hook) {
    const std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

std::vector<std::string> PowerLossFileSystem::faults() const {
    const std::lock_guard lock(mutex_);
    return faults_;
}

PowerLossFileSystem::Key PowerLossFileSystem::keyOf(const struct stat& status) {
    return Key{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// The item's name in the morgue, the same whichever of its names it is reached by. The dash keeps
// keys apart: device 1 with inode 23 gives "1-23", device 12 with inode 3 gives "12-3".
std::string PowerLossFileSystem::keyName(const Key& key) {
    return std::to_string(key.device) + "-" + std::to_string(key.inode);
}

void PowerLossFileSystem::snapshot(int folderFD, const Key& folder) {
    // The recursion below inserts into folders_ while this reference is in use; that is fine
    // because unordered_map keeps references to its elements valid when it grows.
    Folder& record = folders_[folder];
    for (const std::string& name : namesIn(folderFD)) {
        const std::optional<struct stat> status = statusAt(folderFD, name.c_str());
        if (!status) {
            continue;
        }
        const Key key = keyOf(*status);
        const bool isFolder = S_ISDIR(status->st_mode);
        // Sequence 0 is below that of any name made later, so such a later name wins when a folder
        // turns out durable under both.
        record.current[name] = Entry{key, isFolder, 0};
        if (isFolder) {
            if (const FileDescriptor child = openFolderAt(folderFD, name.c_str())) {
                snapshot(child.get(), key);
            }
        } else if (!files_.contains(key)) {
            // A file with several hard links is read once, under the first name met; the others
            // share its record. What is not a regular file has no data to keep and is opaque.
            files_[key] =
                S_ISREG(status->st_mode) ? File{readFileAt(folderFD, name.c_str()), false} : File{{}, true};
        }
    }
    // What exists at the start counts as synced.
    record.durable = record.current;
}

void PowerLossFileSystem::notify(FileOperation::Kind kind, int directory, const char* path,
                                 int targetDirectory, const char* target) {
    std::function<void(const FileOperation&)> hook;
    {
        const std::lock_guard lock(mutex_);
        // The hook is copied under the lock and called without it: it may call cut(), which takes
        // mutex_ itself and would deadlock otherwise.
        hook = hook_;
    }
    if (!hook) {
        return;
    }
    FileOperation operation{kind, {}, {}};
    {
        const Nested nested;
        // Without a path, `directory` is the descriptor of the item itself.
        operation.path = path ? describe(directory, path) : pathOf(directory);
        if (target) {
            operation.target = describe(targetDirectory, target);
        }
    }
    hook(operation);
}

// Splits a path into its parent folder and last name, and answers only when that parent is in the
// record. "a/b/" gives parent "a" and name "b"; "/x" gives parent "/"; a bare "b" has an empty
// parent, meaning `directory` itself. It takes mutex_, so it must run before a Call is made, not
// within one.
std::optional<PowerLossFileSystem::Place> PowerLossFileSystem::recordedPlace(int directory,
                                                                             const char* path) const {
    std::string text(path);
    // A lone "/" is left as it is; its name then comes out empty and is turned down below, as are
    // "." and "..", which name no entry that a folder record holds.
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    const std::size_t slash = text.rfind('/');
    const std::string parent =
        slash == std::string::npos ? std::string() : text.substr(0, slash == 0 ? 1 : slash);
    const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        return std::nullopt;
    }
    struct stat status {};
    // AT_FDCWD is not an open descriptor, so fstat cannot take it and "." stands for the working
    // folder. Links in the parent's path are followed, so the key is that of the real folder.
    const int result = !parent.empty()         ? ::fstatat(directory, parent.c_str(), &status, 0)
                       : directory == AT_FDCWD ? ::stat(".", &status)
                                               : ::fstat(directory, &status);
    if (result != 0 || !S_ISDIR(status.st_mode)) {
        return std::nullopt;
    }
    const Key key = keyOf(status);
    const std::lock_guard lock(mutex_);
    if (!folders_.contains(key)) {
        return std::nullopt;
    }
    return Place{key, name};
}

bool PowerLossFileSystem::isTracked(const Key& key) const {
    const std::lock_guard lock(mutex_);
    return folders_.contains(key) || files_.contains(key);
}

// Takes no lock, unlike isTracked(): its callers hold mutex_ through their Call, and locking again
// would deadlock.
bool PowerLossFileSystem::isRemoved(const Key& folder) const {
    const auto found = folders_.find(folder);
    return found != folders_.end() && found->second.removed;
}

// Replaces any entry already under that name, as a rename over a file does. The first name made
// gets sequence 1, and each later one a higher number.
void PowerLossFileSystem::addName(const Place& place, const Key& key, bool folder) {
    folders_[place.parent].current[place.name] = Entry{key, folder, ++sequence_};
}

// Only the current entry goes. The durable one stays until the folder is synced, which is how a
// power loss brings back a name whose removal was never synced.
void PowerLossFileSystem::dropName(const Place& place) {
    if (folders_[place.parent].current.erase(place.name) == 0) {
        fault("a name the record did not hold went: " + place.name);
    }
}

void PowerLossFileSystem::keepInMorgue(int directory, const char* path, const Key& key) {
    // EEXIST is no failure: the morgue name comes from the key, so the item is already kept,
    // through another of its names or an earlier call. Without AT_SYMLINK_FOLLOW a symbolic link
    // is kept itself, not what it points to.
    if (real().linkat(directory, path, morgueFolder_.get(), keyName(key).c_str(), 0) != 0 &&
        errno != EEXIST) {
        fault("could not keep " + describe(directory, path) + " alive: " + std::strerror(errno));
    }
}

// Takes no lock; the record methods call it with mutex_ already held.
void PowerLossFileSystem::fault(std::string text) {
    faults_.push_back(std::move(text));
}

PowerLossFileSystem::Outcome PowerLossFileSystem::recordOpen(const Place& place, int directory,
                                                             const char* path, int flags, mode_t mode) {
    const Call call(*this);
    // O_TMPFILE contains the O_DIRECTORY bit, so the whole mask is compared; a plain test for any
    // bit would also catch ordinary folder opens.
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        // A file of no name: no folder holds it, so a power loss leaves nothing of it anywhere, whatever it
        // held. A name given to it later (a link) is no call the model follows.
        const int fd = real().openat(directory, path, flags, mode);
        return {fd, errno};
    }
    // Looked up before the open, since afterwards nothing tells whether O_CREAT made the file or
    // found it.
    const bool existed = statusAt(directory, path).has_value();
    const bool creates = !existed && (flags & O_CREAT) != 0;
    // A removed folder lives on in the morgue, where the kernel would still let files be made in
    // it. The refusal gives the error a really removed folder gives.
    if (creates && isRemoved(place.parent)) {
        return {-1, ENOENT};
    }
    const int fd = real().openat(directory, path, flags, mode);
    // Saved at once, as the calls below may change errno.
    const int error = errno;
    if (fd >= 0 && creates) {
        struct stat status {};
        ::fstat(fd, &status);
        // Its durable data starts empty, so a file whose name is synced but whose data never was
        // comes back with no bytes. An existing file opened with O_TRUNC needs no change here: its
        // durable data stays as last synced.
        files_[keyOf(status)] = File{};
        addName(place, keyOf(status), false);
    }
    return {fd, error};
}

PowerLossFileSystem::Outcome PowerLossFileSystem::recordNewItem(const Place& place, int directory,
                                                                const char* path,
                                                                const std::function<int()>& make) {
    const Call call(*this);
    if (isRemoved(place.parent)) {
        return {-1, ENOENT};
    }
    const int result = make();
    const int error = errno;
    if (result == 0) {
        if (const std::optional<struct stat> status = statusAt(directory, path)) {
            const bool isFolder = S_ISDIR(status->st_mode);
            if (isFolder) {
                // Both entry maps start empty: even when its own name becomes durable, the folder
                // comes back without contents until it is synced itself.
                folders_[keyOf(*status)] = Folder{};
            } else {
                files_[keyOf(*status)] = File{{}, true};
            }
            addName(place, keyOf(*status), isFolder);
        }
    }
    return {result, error};
}

PowerLossFileSystem::Outcome PowerLossFileSystem::recordRename(const Place& from, const Place& to,
                                                               int fromDirectory, const char* fromPath,
                                                               int toDirectory, const char* toPath,
                                                               unsigned flags) {
    const Call call(*this);
    if ((flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) != 0) {
        fault("rename flags other than RENAME_NOREPLACE are not modelled: " +
              describe(fromDirectory, fromPath));
    }
    const std::optional<struct stat> source = statusAt(fromDirectory, fromPath);
    const std::optional<struct stat> target = statusAt(toDirectory, toPath);
    const auto forward = [&] {
        const int result = real().renameat2(fromDirectory, fromPath, toDirectory, toPath, flags);
        return Outcome{result, errno};
    };
    // The real call is left to fail and to choose the error.
    if (!source) {
        return forward();
    }
    if (isRemoved(to.parent)) {
        return {-1, ENOENT};
    }
    const bool sameItem = target && keyOf(*target) == keyOf(*source);
    // With RENAME_NOREPLACE an existing target makes the rename fail, so it must not be touched
    // beforehand.
    const bool replaces = target && !sameItem && (flags & RENAME_NOREPLACE) == 0;
    // A replaced item loses its last name here but may come back with the power loss: it stays alive.
    bool targetInMorgue = false;
    if (replaces && S_ISDIR(target->st_mode)) {
        const FileDescriptor replaced = openFolderAt(toDirectory, toPath);
        // A folder can be replaced only by a folder, and only when empty. The check comes first
        // because moving it aside would let a rename succeed that has to fail.
        if (!S_ISDIR(source->st_mode) || !replaced || !namesIn(replaced.get()).empty()) {
            return forward(); // fails as the rename would
        }
        // Folders cannot be hard-linked, so the target itself is moved to the morgue and the
        // rename then finds its name free.
        if (real().renameat2(toDirectory, toPath, morgueFolder_.get(), keyName(keyOf(*target)).c_str(), 0) !=
            0) {
            return {-1, errno};
        }
        targetInMorgue = true;
    } else if (replaces) {
        keepInMorgue(toDirectory, toPath, keyOf(*target));
    }
    const Outcome outcome = forward();
    if (outcome.result != 0) {
        if (targetInMorgue) {
            // The rename failed after its target was moved away, so the target goes back;
            // `outcome` already holds the errno to report.
            real().renameat2(morgueFolder_.get(), keyName(keyOf(*target)).c_str(), toDirectory, toPath, 0);
        }
        return outcome;
    }
    if (sameItem) {
        return outcome; // two names of one file: the rename does nothing
    }
    if (targetInMorgue) {
        // A descriptor may still be open on the replaced folder; the mark makes later attempts to
        // create something in it fail.
        folders_[keyOf(*target)].removed = true;
    }
    dropName(from);
    // Renaming "a" over "b" leaves "b" alone in the current entries, with a's key and a new
    // sequence; the durable entries still show both as they were.
    addName(to, keyOf(*source), S_ISDIR(source->st_mode));
    return outcome;
}

PowerLossFileSystem::Outcome PowerLossFileSystem::recordLink(const Place& to, int fromDirectory,
                                                             const char* fromPath, int toDirectory,
                                                             const char* toPath, int flags) {
    const Call call(*this);
    if (isRemoved(to.parent)) {
        return {-1, ENOENT};
    }
    const int result = real().linkat(fromDirectory, fromPath, toDirectory, toPath, flags);
    const int error = errno;
    if (result == 0) {
        const std::optional<struct stat> status = statusAt(toDirectory, toPath);
        // The new name shares the file's one record, so a sync through either name covers both. A
        // file from outside the roots, or one made with O_TMPFILE, has no record to share.
        if (!status || !files_.contains(keyOf(*status))) {
            fault("a link to an item the record does not hold: " + describe(toDirectory, toPath));
        } else {
            addName(to, keyOf(*status), false);
        }
    }
    return {result, error};
}

PowerLossFileSystem::Outcome PowerLossFileSystem::recordUnlink(const Place& place, int directory,
                                                               const char* path) {
    const Call call(*this);
    const std::optional<struct stat> status = statusAt(directory, path);
    // The morgue link must exist before the unlink, which could otherwise free the inode and its
    // data. Folders are left out, since unlinkat without AT_REMOVEDIR refuses them.
    if (status && !S_ISDIR(status->st_mode)) {
        keepInMorgue(directory, path, keyOf(*status));
    }
    const int result = real().unlinkat(directory, path, 0);
    const int error = errno;
    if (result == 0) {
        dropName(place);
    }
    return {result, error};
}

PowerLossFileSystem::Outcome PowerLossFileSystem::recordRemoveFolder(const Place& place, int directory,
                                                                     const char* path) {
    const Call call(*this);
    // The folder is moved into the morgue instead, so that the power loss can bring the same one back.
    const std::optional<struct stat> status = statusAt(directory, path);
    if (!status) {
        return {-1, ENOENT};
    }
    if (!S_ISDIR(status->st_mode)) {
        return {-1, ENOTDIR};
    }
    const FileDescriptor folder = openFolderAt(directory, path);
    if (!folder) {
        return {-1, errno};
    }
    // The rename below would move a full folder, or a plain file, without complaint, so the errors
    // rmdir gives are produced by hand up to here.
    if (!namesIn(folder.get()).empty()) {
        return {-1, ENOTEMPTY};
    }
    if (real().renameat2(directory, path, morgueFolder_.get(), keyName(keyOf(*status)).c_str(), 0) != 0) {
        return {-1, errno};
    }
    dropName(place);
    folders_[keyOf(*status)].removed = true;
    return {0, 0};
}

void PowerLossFileSystem::checkAgainstDisk(int folderFD, const Key& folder) {
    std::map<std::string, Key> onDisk;
    for (const std::string& name : namesIn(folderFD)) {
        if (const std::optional<struct stat> status = statusAt(folderFD, name.c_str())) {
            onDisk[name] = keyOf(*status);
        }
    }
    const Entries& recorded = folders_[folder].current;
    // Equal counts and every recorded name found with its key mean that both sides are the same.
    // Keys are compared as well as names, so a file swapped for another of the same name is
    // noticed.
    const bool same = onDisk.size() == recorded.size() &&
                      std::all_of(recorded.begin(), recorded.end(), [&](const auto& entry) {
                          const auto found = onDisk.find(entry.first);
                          return found != onDisk.end() && found->second == entry.second.key;
                      });
    if (same) {
        return;
    }
    std::string text = pathOf(folderFD) + " changed without a recorded call; on disk:";
    for (const auto& [name, key] : onDisk) {
        text += " " + name;
    }
    text += "; recorded:";
    for (const auto& [name, entry] : recorded) {
        text += " " + name;
    }
    fault(std::move(text));
}

void PowerLossFileSystem::stopRecording() {
    // A copy, because a failed exchange writes the value it found into it. Only this recorder is
    // cleared, so a second call, as from the destructor after losePower(), does nothing.
    PowerLossFileSystem* self = this;
    active_.compare_exchange_strong(self, nullptr);
}

} // namespace quillmere::testing
