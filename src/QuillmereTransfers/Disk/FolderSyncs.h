#pragma once

#include "QuillmereCore/SharedRuns.h"
#include "QuillmereTransfers/Disk/LocalFolder.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace quillmere {

// Makes the engine's local changes (downloaded data, the manifests, the names in destination and staging
// folders) durable, and keeps the one record that says whether they are: how many syncs have failed on each
// file system. Every sync of those items goes through here, so that a failure counts whatever path met it.
//
// A failed sync may have dropped what it was to write, and a later success covers nothing before it. Nor is
// the loss confined to what the failed call named: a folder's fsync commits the file system's journal, which
// holds the entries of every folder changed since the last commit; a failed syncfs names no folder at all;
// and data whose write-back failed is reported to whichever sync of the file comes next. Only the file
// system bounds what a failure may have taken, so failures are counted per file system. A change reads that
// count before it is made (mark()); a sync covers it only when the count is still what it read once the sync
// has ended. Otherwise the sync throws the failure that came after the change, and the caller makes the
// change again, with a new mark, or fails.
//
// Folder syncs are shared: callers that ask while a sync of the same folder runs share the next one
// (SharedRuns), so that downloads publishing into one folder at once, or removals of many staging folders
// from it, cost one folder sync per round instead of one each. A caller that asked while a sync ran that
// then failed fails with it: its change was made before that failure.
//
// Many small steps at once on one file system (the staging folders of a large selection, prepared as it is
// queued) go through sharingFileSystem(): there every sync of a file or a folder is one of the whole file
// system, shared the same way, so that a round of them costs one journal commit and one cache flush instead
// of one each. It waits for whatever else is being written there, which is why it is not the default, and it
// is used only on the file systems whose sync of the whole commits their journal and flushes the disk
// (coversEverySync). The sync of the whole reports a failure to write back a file's data only through the
// descriptor it was made with, and only since that was opened, so each file's own write-back is asked after
// it: a failure there is that caller's, and counts like any other.
//
// The record lasts as long as this object, which the engine keeps for its lifetime; it holds one count per
// file system that ever failed. File systems are told apart by device number, which holds while one stays
// mounted: one mounted later under a number that another had inherits that one's failures, which at worst
// makes changes be made again. (Btrfs gives each subvolume a number of its own; a failure that reaches past
// one subvolume aborts the file system's transaction, and every later sync on it fails by itself.)
// Thread-safe; no lock is held across a sync.
class FolderSyncs {
public:
    // What a change read before it was made: the failed syncs of its file system so far.
    struct Mark {
        std::uint64_t device = 0;
        std::uint64_t failures = 0;
        // Whether a sync on this file system had failed before the change: one this record knows of.
        bool afterFailure() const { return failures != 0; }
    };

    enum class Kind {
        folder,      // fsync of a folder: its entries
        file,        // fsync of a file: its data and size
        fileData,    // fdatasync of a file: its data and what reading it needs, not its times
        fileSystem,  // syncfs: everything written on the file system
        writtenBack, // sync_file_range, waiting: a file's data written back, and a failure of that since the
                     // file was opened reported; nothing made durable by itself
    };
    // Makes what the open `fd` holds durable as `kind` says; the system's call unless a test puts a failure
    // or a wait in its way. Throws std::system_error.
    using Sync = std::function<void(Kind kind, int fd)>;

    explicit FolderSyncs(Sync sync = {});

    // These syncs, with the same record of failures, their syncs of files and folders each made as a sync of
    // the whole file system that the callers asking while one runs share. The record lives as long as either
    // object does.
    std::shared_ptr<FolderSyncs> sharingFileSystem() const;
    // Whether a sync of a whole file system of this type (as the mount table names it) covers every sync of
    // a file or folder on it: a journaling file system of the kernel's, whose sync of the whole commits the
    // journal and flushes the disk's cache. The FAT and exFAT drivers, FUSE and network mounts make no such
    // promise.
    static bool coversEverySync(std::string_view fileSystemType);

    // The system's call: the Sync used when none is given, for a test's to wrap.
    static void systemSync(Kind kind, int fd);

    // Read before a change to the open item `fd` (a folder or a file), or to what is below it.
    Mark mark(int fd) const;
    Mark mark(const LocalFolder& folder) const { return markOn(static_cast<std::uint64_t>(folder.device())); }

    // Each returns once every change made since `since`, on the file system that `since` was read on, to
    // what it syncs is durable. Each throws the failure of the sync that was to cover them, or of any other
    // sync on that file system since `since` was read.
    // The entries of `folder`, shared with the callers that ask while a sync of it runs.
    void sync(const LocalFolder& folder, const Mark& since);
    // The data of the open file `fd`.
    void syncFile(int fd, const Mark& since);
    // The data of the open file `fd` and what reading it back needs, not its times: for a file written in
    // place over blocks it had, no commit of the file system's journal.
    void syncFileData(int fd, const Mark& since);
    // Everything on the file system of `onFileSystem`, through that descriptor, opened before the changes it
    // is to cover: a sync of the whole reports failures to write back data only through a descriptor opened
    // before them. Never shared, by either object.
    void syncFileSystem(const LocalFolder& onFileSystem, const Mark& since);

private:
    struct Runs {
        SharedRuns runs;
        int callers = 0;
    };
    struct Failures {
        std::uint64_t count = 0;
        std::exception_ptr last;
    };
    // What every view of these syncs shares.
    struct Record {
        explicit Record(Sync sync) : sync(std::move(sync)) {}
        const Sync sync;
        std::mutex mutex;
        std::condition_variable changed;
        // Shared runs while asked: of a folder by device and inode; of a file system by device, inode 0.
        std::map<std::pair<std::uint64_t, std::uint64_t>, Runs> runs;
        std::map<std::uint64_t, Failures> failures; // by device, for good
    };

    FolderSyncs(std::shared_ptr<Record> record, bool wholeFileSystem);

    Mark markOn(std::uint64_t device) const;
    // Makes the sync of `fd` on `device`; counts its failure before it is thrown.
    void run(Kind kind, int fd, std::uint64_t device);
    // A sync that no other caller shares, between two looks at the failures since `since`.
    void syncAlone(Kind kind, int fd, std::uint64_t device, const Mark& since);
    // A sync of `kind` of `fd` (the folder `key` names, or with inode 0 the file system) that the callers
    // asking while one runs share, between two looks at the failures since `since`.
    void syncShared(Kind kind, int fd, std::pair<std::uint64_t, std::uint64_t> key, const Mark& since);
    // The data of the open file `fd` as `kind` syncs it, or, sharing the file system's syncs, through one of
    // the whole and the file's own write-back.
    void syncFileAs(Kind kind, int fd, const Mark& since);
    // Throws the last failure on `since`'s file system when one came after it.
    void throwIfFailedSinceLocked(const Mark& since) const;

    std::shared_ptr<Record> record_;
    bool wholeFileSystem_ = false;
};

} // namespace quillmere
