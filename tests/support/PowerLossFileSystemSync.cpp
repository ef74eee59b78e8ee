/*
 * Plays out syncs on a model of what a power cut would leave: a successful sync copies the current
 * state of a folder or file into its durable state, while one chosen to fail reports EIO and drops
 * what was unsynced. recordSync handles one item and recordSyncFileSystem a device or the whole
 * model; both count the call once through syncFails, and that one answer decides the branch for
 * everything they touch. A folder's lost changes are only marked in memory, whereas a file's lost
 * data is also put back on the disk.
 */
#include "support/PowerLossFileSystem.h"
#include "support/PowerLossSystemCalls.h"

#include <cerrno>
#include <cstring>

namespace quillmere::testing {

using namespace powerloss;

// MARK: Syncs

void PowerLossFileSystem::failSync(std::uint64_t ordinal) {
    // The ordinal counts from now: after 4 syncs, failSync(2) stores 6, so the second sync from
    // here fails. 0 clears a failure still to come.
    const std::lock_guard lock(mutex_);
    failingSync_ = ordinal == 0 ? 0 : syncs_ + ordinal;
}

// Counts as it asks, so a recorded sync must call it exactly once; a second call would shift which
// sync fails.
bool PowerLossFileSystem::syncFails() {
    return ++syncs_ == failingSync_;
}

PowerLossFileSystem::Outcome PowerLossFileSystem::recordSync(int fd, const struct stat& status) {
    const Call call(*this);
    const Key key = keyOf(status);
    // Counted before the item is looked up, so a sync of an opaque file still uses up an ordinal
    // and can still fail.
    const bool fails = syncFails();
    if (S_ISDIR(status.st_mode)) {
        if (const auto folder = folders_.find(key); folder != folders_.end()) {
            checkAgainstDisk(fd, key);
            if (fails) {
                dropFolderChanges(folder->second);
            } else {
                syncFolder(folder->second);
            }
        }
    } else if (const auto file = files_.find(key); file != files_.end() && !file->second.opaque) {
        if (fails) {
            dropFileChanges(fd, file->second);
        } else {
            // The descriptor may be open for writing only: the data is read through a descriptor of its own.
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            const int reader = real().openat(AT_FDCWD, self.c_str(), O_RDONLY | O_CLOEXEC, 0);
            if (reader < 0) {
                fault("could not read " + pathOf(fd) + " at its sync: " + std::strerror(errno));
            } else {
                file->second.durable = readAll(reader);
                ::close(reader);
            }
        }
    }
    return fails ? Outcome{-1, EIO} : Outcome{0, 0};
}

PowerLossFileSystem::Outcome PowerLossFileSystem::recordSyncFileSystem(std::optional<std::uint64_t> device) {
    const Call call(*this);
    const bool fails = syncFails();
    for (auto& [key, folder] : folders_) {
        if (!device || key.device == *device) {
            if (fails) {
                dropFolderChanges(folder);
            } else {
                syncFolder(folder);
            }
        }
    }
    for (const auto& [path, key] : roots_) {
        if (!device || key.device == *device) {
            if (const FileDescriptor root = openFolderAt(AT_FDCWD, path.c_str())) {
                visitFiles(root.get(), fails);
            }
        }
    }
    // Walked whatever `device` asks for, unlike the roots above.
    visitFiles(morgueFolder_.get(), fails);
    return fails ? Outcome{-1, EIO} : Outcome{0, 0};
}

void PowerLossFileSystem::visitFiles(int folderFD, bool dropChanges) {
    for (const std::string& name : namesIn(folderFD)) {
        const std::optional<struct stat> status = statusAt(folderFD, name.c_str());
        if (!status) {
            continue;
        }
        if (S_ISDIR(status->st_mode)) {
            if (const FileDescriptor child = openFolderAt(folderFD, name.c_str())) {
                visitFiles(child.get(), dropChanges);
            }
        } else if (const auto file = files_.find(keyOf(*status));
                   file != files_.end() && !file->second.opaque) {
            if (!dropChanges) {
                file->second.durable = readFileAt(folderFD, name.c_str());
            } else if (const FileDescriptor fd(
                           real().openat(folderFD, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0));
                       !fd || !putBack(fd.get(), file->second.durable)) {
                fault("could not drop the unsynced data of " + describe(folderFD, name.c_str()));
            }
        }
    }
}

// A change lost in an earlier failed sync stays lost although this sync succeeds, until the name
// changes again. If `a` was made with sequence 5 and dropped, a later sync still finds 5 and takes
// `a` out of `durable`; had `a` been replaced with sequence 7, that entry becomes durable and the
// mark goes.
void PowerLossFileSystem::syncFolder(Folder& folder) {
    const Entries before = std::move(folder.durable);
    folder.durable = folder.current;
    for (auto dropped = folder.dropped.begin(); dropped != folder.dropped.end();) {
        const auto& [name, sequence] = *dropped;
        const auto current = folder.current.find(name);
        const bool unchanged = sequence
                                   ? current != folder.current.end() && current->second.sequence == *sequence
                                   : current == folder.current.end();
        if (!unchanged) {
            dropped = folder.dropped.erase(dropped); // changed again since: this change is synced
            continue;
        }
        if (const auto old = before.find(name); old != before.end()) {
            folder.durable[name] = old->second;
        } else {
            folder.durable.erase(name);
        }
        ++dropped;
    }
}

// Only marks the names that differ; `current` and `durable` stay as they are. With durable {a:1,
// b:2} and current {a:5, c:6}, `dropped` gets a=5, c=6 and b=nullopt, which stands for a lost
// removal.
void PowerLossFileSystem::dropFolderChanges(Folder& folder) {
    for (const auto& [name, entry] : folder.current) {
        const auto durable = folder.durable.find(name);
        if (durable == folder.durable.end() || durable->second.sequence != entry.sequence ||
            !(durable->second.key == entry.key)) {
            folder.dropped[name] = entry.sequence;
        }
    }
    for (const auto& [name, entry] : folder.durable) {
        if (!folder.current.contains(name)) {
            folder.dropped[name] = std::nullopt;
        }
    }
}

void PowerLossFileSystem::dropFileChanges(int fd, File& file) {
    // The descriptor may be open for reading only: the data is written through a descriptor of its own.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // The /proc path leads to the open file itself, so this works even when its name is gone.
    const FileDescriptor writer(real().openat(AT_FDCWD, self.c_str(), O_WRONLY | O_CLOEXEC, 0));
    if (!writer || !putBack(writer.get(), file.durable)) {
        fault("could not drop the unsynced data of " + pathOf(fd) + ": " + std::strerror(errno));
    }
}

} // namespace quillmere::testing
