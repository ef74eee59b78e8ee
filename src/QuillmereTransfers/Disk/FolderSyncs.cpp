#include "QuillmereTransfers/Disk/FolderSyncs.h"

#include "QuillmereCore/DurableFile.h"

#include <cerrno>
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
    case Kind::fileSystem:
        if (::syncfs(fd) != 0) {
            throwSystemError(errno, "syncfs");
        }
        return;
    }
}

FolderSyncs::FolderSyncs(Sync sync) : sync_(sync ? std::move(sync) : Sync(systemSync)) {}

FolderSyncs::Mark FolderSyncs::mark(int fd) const {
    return markOn(static_cast<std::uint64_t>(statusOf(fd).st_dev));
}

FolderSyncs::Mark FolderSyncs::markOn(std::uint64_t device) const {
    std::lock_guard lock(mutex_);
    const auto failures = failures_.find(device);
    return Mark{device, failures == failures_.end() ? 0 : failures->second.count};
}

void FolderSyncs::throwIfFailedSinceLocked(const Mark& since) const {
    const auto failures = failures_.find(since.device);
    if (failures != failures_.end() && failures->second.count > since.failures) {
        std::rethrow_exception(failures->second.last);
    }
}

void FolderSyncs::run(Kind kind, int fd, std::uint64_t device) {
    try {
        sync_(kind, fd);
    } catch (...) {
        std::lock_guard lock(mutex_);
        Failures& failures = failures_[device];
        ++failures.count;
        failures.last = std::current_exception();
        throw;
    }
}

void FolderSyncs::sync(const LocalFolder& folder, const Mark& since) {
    const std::pair key{static_cast<std::uint64_t>(folder.device()),
                        static_cast<std::uint64_t>(folder.inode())};
    std::unique_lock lock(mutex_);
    // A failure since the change was made: no sync can cover it any more.
    throwIfFailedSinceLocked(since);
    Folder& state = folders_[key];
    ++state.callers;
    struct Leave {
        FolderSyncs& syncs;
        std::pair<std::uint64_t, std::uint64_t> key;
        Folder& state;
        ~Leave() {
            // The runs' tickets concern only the callers waiting; the failures stay counted.
            if (--state.callers == 0) {
                syncs.folders_.erase(key);
            }
        }
    } leave{*this, key, state};
    state.runs.await(state.runs.ask(), lock, changed_, [&](SharedRuns::Ticket through) {
        run(Kind::folder, folder.fd(), key.first);
        return through;
    });
    // The run that covered this caller may have begun before a failure of another sync that came after the
    // change: that failure may have taken the change with it.
    throwIfFailedSinceLocked(since);
}

void FolderSyncs::syncAlone(Kind kind, int fd, std::uint64_t device, const Mark& since) {
    {
        std::lock_guard lock(mutex_);
        throwIfFailedSinceLocked(since);
    }
    run(kind, fd, device);
    std::lock_guard lock(mutex_);
    throwIfFailedSinceLocked(since);
}

void FolderSyncs::syncFile(int fd, const Mark& since) {
    // The file is on the file system `since` was read on, as every change it covers is.
    syncAlone(Kind::file, fd, since.device, since);
}

void FolderSyncs::syncFileSystem(const LocalFolder& onFileSystem, const Mark& since) {
    syncAlone(Kind::fileSystem, onFileSystem.fd(), static_cast<std::uint64_t>(onFileSystem.device()), since);
}

} // namespace quillmere
