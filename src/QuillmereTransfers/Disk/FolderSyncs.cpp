#include "QuillmereTransfers/Disk/FolderSyncs.h"

#include "QuillmereCore/DurableFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quillmere {

namespace {

struct stat statusOf(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        throwSystemError(errno, "fstat");
    }
    return status;
}

} // namespace

void FolderSyncs::systemSync(Kind kind, int fd) {
    switch (kind) {
    case Kind::folder:
        syncDirectory(fd);
        return;
    case Kind::file:
        if (::fsync(fd) != 0) {
            throwSystemError(errno, "fsync");
        }
        return;
    case Kind::fileData:
        if (::fdatasync(fd) != 0) {
            throwSystemError(errno, "fdatasync");
        }
        return;
    case Kind::fileSystem:
        if (::syncfs(fd) != 0) {
            throwSystemError(errno, "syncfs");
        }
        return;
    case Kind::writtenBack:
        if (::sync_file_range(fd, 0, 0,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                  SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
            throwSystemError(errno, "sync_file_range");
        }
        return;
    }
}

FolderSyncs::FolderSyncs(Sync sync)
    : FolderSyncs(std::make_shared<Record>(sync ? std::move(sync) : Sync(systemSync)), false) {}

FolderSyncs::FolderSyncs(std::shared_ptr<Record> record, bool wholeFileSystem)
    : record_(std::move(record)), wholeFileSystem_(wholeFileSystem) {}

std::shared_ptr<FolderSyncs> FolderSyncs::sharingFileSystem() const {
    return std::shared_ptr<FolderSyncs>(new FolderSyncs(record_, true));
}

bool FolderSyncs::coversEverySync(std::string_view fileSystemType) {
    return fileSystemType == "ext4" || fileSystemType == "ext3" || fileSystemType == "xfs" ||
           fileSystemType == "btrfs";
}

FolderSyncs::Mark FolderSyncs::mark(int fd) const {
    return markOn(static_cast<std::uint64_t>(statusOf(fd).st_dev));
}

FolderSyncs::Mark FolderSyncs::markOn(std::uint64_t device) const {
    std::lock_guard lock(record_->mutex);
    const auto failures = record_->failures.find(device);
    return Mark{device, failures == record_->failures.end() ? 0 : failures->second.count};
}

void FolderSyncs::throwIfFailedSinceLocked(const Mark& since) const {
    const auto failures = record_->failures.find(since.device);
    if (failures != record_->failures.end() && failures->second.count > since.failures) {
        std::rethrow_exception(failures->second.last);
    }
}

void FolderSyncs::run(Kind kind, int fd, std::uint64_t device) {
    try {
        record_->sync(kind, fd);
    } catch (...) {
        std::lock_guard lock(record_->mutex);
        Failures& failures = record_->failures[device];
        ++failures.count;
        failures.last = std::current_exception();
        throw;
    }
}

void FolderSyncs::syncShared(Kind kind, int fd, std::pair<std::uint64_t, std::uint64_t> key,
                             const Mark& since) {
    std::unique_lock lock(record_->mutex);
    // A failure since the change was made: no sync can cover it any more.
    throwIfFailedSinceLocked(since);
    Runs& state = record_->runs[key];
    ++state.callers;
    struct Leave {
        Record& record;
        std::pair<std::uint64_t, std::uint64_t> key;
        Runs& state;
        ~Leave() {
            // The runs' tickets concern only the callers waiting; the failures stay counted.
            if (--state.callers == 0) {
                record.runs.erase(key);
            }
        }
    } leave{*record_, key, state};
    state.runs.await(state.runs.ask(), lock, record_->changed, [&](SharedRuns::Ticket through) {
        run(kind, fd, key.first);
        return through;
    });
    // The run that covered this caller may have begun before a failure of another sync that came after the
    // change: that failure may have taken the change with it.
    throwIfFailedSinceLocked(since);
}

void FolderSyncs::sync(const LocalFolder& folder, const Mark& since) {
    const auto device = static_cast<std::uint64_t>(folder.device());
    if (wholeFileSystem_) {
        // A folder's entries are the file system's journal's, which the sync of the whole commits; a failure
        // to write them fails every later commit there.
        syncShared(Kind::fileSystem, folder.fd(), {device, 0}, since);
        return;
    }
    syncShared(Kind::folder, folder.fd(), {device, static_cast<std::uint64_t>(folder.inode())}, since);
}

void FolderSyncs::syncAlone(Kind kind, int fd, std::uint64_t device, const Mark& since) {
    {
        std::lock_guard lock(record_->mutex);
        throwIfFailedSinceLocked(since);
    }
    run(kind, fd, device);
    std::lock_guard lock(record_->mutex);
    throwIfFailedSinceLocked(since);
}

void FolderSyncs::syncFileAs(Kind kind, int fd, const Mark& since) {
    // The file is on the file system `since` was read on, as every change it covers is.
    if (!wholeFileSystem_) {
        syncAlone(kind, fd, since.device, since);
        return;
    }
    syncShared(Kind::fileSystem, fd, {since.device, 0}, since);
    // Written back by the sync of the whole already: this waits for nothing, and tells whether it failed.
    syncAlone(Kind::writtenBack, fd, since.device, since);
}

void FolderSyncs::syncFile(int fd, const Mark& since) {
    syncFileAs(Kind::file, fd, since);
}

void FolderSyncs::syncFileData(int fd, const Mark& since) {
    syncFileAs(Kind::fileData, fd, since);
}

void FolderSyncs::syncFileSystem(const LocalFolder& onFileSystem, const Mark& since) {
    // Never shared: the caller's changes may be the data of any number of files, whose failures to write back
    // only a descriptor opened before them hears of.
    syncAlone(Kind::fileSystem, onFileSystem.fd(), static_cast<std::uint64_t>(onFileSystem.device()), since);
}

} // namespace quillmere
