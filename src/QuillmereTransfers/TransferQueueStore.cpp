#include "QuillmereTransfers/TransferQueueStore.h"

#include "QuillmereCore/DurableFile.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace quillmere {
namespace {

// The journal entry of one commit; empty when nothing changed.
Json commitOf(const TransferQueueChange& change) {
    Json commit = Json::object();
    if (change.instances) {
        Json instances = Json::array();
        for (const ConnectionInstance& instance : *change.instances) {
            instances.push_back(toJson(instance));
        }
        commit["instances"] = std::move(instances);
    }
    if (!change.jobs.empty()) {
        Json jobs = Json::array();
        for (const TransferJob* job : change.jobs) {
            jobs.push_back(toJson(*job));
        }
        commit["jobs"] = std::move(jobs);
    }
    if (!change.removedJobs.empty()) {
        Json removed = Json::array();
        for (const UUID& id : change.removedJobs) {
            removed.push_back(json::encodeUUID(id));
        }
        commit["removed"] = std::move(removed);
    }
    return commit;
}

std::filesystem::path journalBeside(std::filesystem::path path) {
    return path.replace_extension(".journal");
}

} // namespace

JSONTransferQueueStore::JSONTransferQueueStore(std::filesystem::path path, FileWriter writeWhole)
    : path_(std::move(path)),
      writeWhole_(writeWhole ? std::move(writeWhole)
                             : [](const std::filesystem::path& file,
                                  std::string_view contents) { writeFileAtomically(file, contents); }),
      journal_(journalBeside(path_)) {}

std::uint64_t JSONTransferQueueStore::bytesWritten() const {
    std::lock_guard lock(stateMutex_);
    return bytesWritten_;
}

std::optional<TransferQueueSnapshot> JSONTransferQueueStore::load() {
    std::lock_guard io(ioMutex_);
    std::string contents;
    try {
        contents = readFile(path_);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) {
            snapshotDigest_.reset();
            std::lock_guard lock(stateMutex_);
            journalUsable_ = false;
            return std::nullopt;
        }
        throw;
    }
    TransferQueueSnapshot snapshot = transferQueueSnapshotFromJson(json::parse(contents));
    const std::string digest = TransferQueueJournal::digestOf(contents);
    journal_.replay(snapshot, digest);
    // A process that ended after renaming the queue file into place, or after writing a journal entry,
    // may not have made it durable; the commits that follow must not outlast what they follow.
    syncFile(path_);
    syncDirectory(path_.has_parent_path() ? path_.parent_path() : std::filesystem::path("."));
    journal_.syncExisting();
    snapshotDigest_ = digest;
    snapshotLength_ = contents.size();
    fileUncertain_ = false;
    std::lock_guard lock(stateMutex_);
    journalLength_ = journal_.length();
    journalLimit_ = std::max<std::uint64_t>(snapshotLength_, minimumJournalLimit);
    journalUsable_ = journal_.isUsable();
    return snapshot;
}

void JSONTransferQueueStore::save(const TransferQueueSnapshot& snapshot) {
    std::lock_guard io(ioMutex_);
    {
        std::lock_guard lock(stateMutex_);
        if (rollbackNeeded_) {
            std::rethrow_exception(failure_);
        }
        ++appended_;
    }
    saveWhole(snapshot);
}

void JSONTransferQueueStore::saveWhole(const TransferQueueSnapshot& snapshot) {
    Ticket covered = 0;
    {
        std::lock_guard lock(stateMutex_);
        covered = appended_;
        unwritten_.clear();
        unwrittenLength_ = 0;
    }
    try {
        const std::string contents = json::serialize(toJson(snapshot));
        const std::string digest = TransferQueueJournal::digestOf(contents);
        if (!fileUncertain_ && snapshotDigest_ == digest) {
            // The queue file holds these very contents already, and the journal's commits lead from them to
            // the queue as it was before this change: emptying the journal is the whole save. Rewriting the
            // file first would leave a moment in which a crash replays those commits and loses this change.
            journal_.discard();
        } else {
            if (!journal_.isCurrent()) {
                // Whatever the journal holds names an earlier queue file, whose contents these may be again.
                journal_.discard();
            }
            if (path_.has_parent_path()) {
                createDirectoriesDurably(path_.parent_path());
            }
            try {
                writeWhole_(path_, contents);
            } catch (...) {
                // The new file may or may not be in place, durably or not: until a whole write succeeds,
                // neither the old file's digest nor its journal may be built on.
                snapshotDigest_.reset();
                fileUncertain_ = true;
                throw;
            }
            {
                std::lock_guard lock(stateMutex_);
                bytesWritten_ += contents.size();
            }
            snapshotDigest_ = digest;
            snapshotLength_ = contents.size();
            if (fileUncertain_) {
                // The journal may still name the file that was here before the failed write, whose contents
                // these may be; it goes, durably, before anything counts on the new file alone.
                journal_.discard();
                fileUncertain_ = false;
            } else {
                journal_.restart();
            }
        }
    } catch (...) {
        fail(std::current_exception());
        throw;
    }
    std::lock_guard lock(stateMutex_);
    durable_ = std::max(durable_, covered);
    journalLength_ = journal_.length();
    journalLimit_ = std::max<std::uint64_t>(snapshotLength_, minimumJournalLimit);
    journalUsable_ = snapshotDigest_.has_value() && journal_.isUsable();
    changed_.notify_all();
}

void JSONTransferQueueStore::fail(std::exception_ptr failure) {
    std::lock_guard lock(stateMutex_);
    failedThrough_ = appended_;
    failure_ = std::move(failure);
    rollbackNeeded_ = true;
    journalUsable_ = false;
    unwritten_.clear();
    unwrittenLength_ = 0;
    changed_.notify_all();
}

TransferQueueStore::Ticket JSONTransferQueueStore::append(const TransferQueueChange& change,
                                                          const WholeQueue& wholeQueue) {
    const Json commit = commitOf(change);
    {
        std::lock_guard lock(stateMutex_);
        if (rollbackNeeded_) {
            std::rethrow_exception(failure_);
        }
        if (commit.empty() && !change.reordered) {
            return appended_;
        }
        if (!change.reordered && journalUsable_) {
            std::string text = json::serialize(commit);
            const std::uint64_t length = TransferQueueJournal::entryLength(text.size());
            if (journalLength_ + unwrittenLength_ + length <= journalLimit_) {
                unwrittenLength_ += length;
                unwritten_.push_back(std::move(text));
                return ++appended_;
            }
        }
    }
    // Written whole, after any sync that is writing the journal now; the whole queue holds every commit
    // appended before this one, which are then durable too.
    std::lock_guard io(ioMutex_);
    {
        std::lock_guard lock(stateMutex_);
        if (rollbackNeeded_) {
            std::rethrow_exception(failure_);
        }
        ++appended_;
    }
    saveWhole(wholeQueue());
    std::lock_guard lock(stateMutex_);
    return durable_;
}

void JSONTransferQueueStore::waitUntilDurable(Ticket ticket) {
    std::unique_lock lock(stateMutex_);
    for (;;) {
        if (ticket <= durable_) {
            return;
        }
        if (ticket <= failedThrough_) {
            std::rethrow_exception(failure_);
        }
        if (!syncing_) {
            syncAppended(lock);
            continue;
        }
        changed_.wait(lock);
    }
}

void JSONTransferQueueStore::syncAppended(std::unique_lock<std::mutex>& stateLock) {
    syncing_ = true;
    stateLock.unlock();
    std::unique_lock io(ioMutex_);
    stateLock.lock();
    std::vector<std::string> commits = std::move(unwritten_);
    unwritten_.clear();
    unwrittenLength_ = 0;
    const Ticket target = appended_;
    if (commits.empty() || rollbackNeeded_) {
        // A whole write or a failure settled them meanwhile.
        syncing_ = false;
        changed_.notify_all();
        return;
    }
    stateLock.unlock();
    std::exception_ptr failure;
    std::size_t written = 0;
    try {
        written = journal_.append(commits, *snapshotDigest_);
    } catch (...) {
        failure = std::current_exception();
    }
    stateLock.lock();
    syncing_ = false;
    if (failure) {
        failedThrough_ = appended_;
        failure_ = failure;
        rollbackNeeded_ = true;
        journalUsable_ = false;
        unwritten_.clear();
        unwrittenLength_ = 0;
    } else {
        durable_ = std::max(durable_, target);
        bytesWritten_ += written;
        journalLength_ = journal_.length();
    }
    changed_.notify_all();
}

bool JSONTransferQueueStore::needsRollback() const {
    std::lock_guard lock(stateMutex_);
    return rollbackNeeded_;
}

void JSONTransferQueueStore::rolledBack() {
    std::lock_guard lock(stateMutex_);
    rollbackNeeded_ = false;
}

TransferQueueStore::Ticket JSONTransferQueueStore::lastDurable() const {
    std::lock_guard lock(stateMutex_);
    return durable_;
}

void JSONTransferQueueStore::compact(const TransferQueueSnapshot& snapshot) {
    std::lock_guard io(ioMutex_);
    {
        std::lock_guard lock(stateMutex_);
        if (rollbackNeeded_) {
            return;
        }
        if (!journal_.holdsCommits() && journal_.isUsable() && unwritten_.empty() && !fileUncertain_) {
            return;
        }
        ++appended_;
    }
    saveWhole(snapshot);
}

} // namespace quillmere
