#include "QuillmereTransfers/Queue/TransferQueueStore.h"

#include "QuillmereCore/DurableFile.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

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
    // A crash before a whole write's rename leaves its temporary copy for good unless the store removes it;
    // the data folder's lock keeps every other writer of the queue file out.
    removeLeftoverTemporaries(path_);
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
    waitUntilDurable(appendWhole(snapshot));
}

TransferQueueStore::Ticket JSONTransferQueueStore::appendWhole(const TransferQueueSnapshot& snapshot) {
    WholeWrite whole;
    whole.contents = json::serialize(toJson(snapshot));
    whole.digest = TransferQueueJournal::digestOf(whole.contents);
    std::lock_guard lock(stateMutex_);
    if (rollbackNeeded_) {
        std::rethrow_exception(failure_);
    }
    // Written after any write under way, the whole queue holds every commit appended before it; those not
    // yet written are written with it. The journal starts over behind it, and the commits that follow it go
    // there, after it.
    unwritten_.clear();
    unwrittenLength_ = 0;
    journalLength_ = 0;
    journalLimit_ = std::max<std::uint64_t>(whole.contents.size(), minimumJournalLimit);
    journalUsable_ = true;
    wholeUnwritten_ = std::move(whole);
    return runs_.ask();
}

std::uint64_t JSONTransferQueueStore::writeWhole(const WholeWrite& whole) {
    if (!fileUncertain_ && snapshotDigest_ == whole.digest) {
        // The queue file holds these very contents already, and the journal's commits lead from them to
        // the queue as it was before this change: emptying the journal is the whole save. Rewriting the
        // file first would leave a moment in which a crash replays those commits and loses this change.
        journal_.discard();
        return 0;
    }
    if (!journal_.isCurrent()) {
        // Whatever the journal holds names an earlier queue file, whose contents these may be again.
        journal_.discard();
    }
    if (path_.has_parent_path()) {
        createDirectoriesDurably(path_.parent_path());
    }
    try {
        writeWhole_(path_, whole.contents);
    } catch (...) {
        // The new file may or may not be in place, durably or not: until a whole write succeeds,
        // neither the old file's digest nor its journal may be built on.
        snapshotDigest_.reset();
        fileUncertain_ = true;
        throw;
    }
    snapshotDigest_ = whole.digest;
    snapshotLength_ = whole.contents.size();
    if (fileUncertain_) {
        // The journal may still name the file that was here before the failed write, whose contents
        // these may be; it goes, durably, before anything counts on the new file alone.
        journal_.discard();
        fileUncertain_ = false;
    } else {
        journal_.restart();
    }
    return whole.contents.size();
}

void JSONTransferQueueStore::fail(std::exception_ptr failure) {
    std::lock_guard lock(stateMutex_);
    failure_ = std::move(failure);
    rollbackNeeded_ = true;
    journalUsable_ = false;
    wholeUnwritten_.reset();
    unwritten_.clear();
    unwrittenLength_ = 0;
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
            return runs_.asked();
        }
        if (!change.reordered && journalUsable_) {
            std::string text = json::serialize(commit);
            const std::uint64_t length = TransferQueueJournal::entryLength(text.size());
            if (journalLength_ + unwrittenLength_ + length <= journalLimit_) {
                unwrittenLength_ += length;
                unwritten_.push_back(std::move(text));
                return runs_.ask();
            }
        }
    }
    return appendWhole(wholeQueue());
}

void JSONTransferQueueStore::waitUntilDurable(Ticket ticket) {
    std::unique_lock lock(stateMutex_);
    runs_.await(ticket, lock, changed_, [this](Ticket) { return writeAppended(); });
}

TransferQueueStore::Ticket JSONTransferQueueStore::writeAppended() {
    std::lock_guard io(ioMutex_);
    std::optional<WholeWrite> whole;
    std::vector<std::string> commits;
    Ticket target = 0;
    {
        std::lock_guard lock(stateMutex_);
        whole = std::exchange(wholeUnwritten_, std::nullopt);
        commits = std::exchange(unwritten_, {});
        unwrittenLength_ = 0;
        target = runs_.asked();
    }
    std::uint64_t written = 0;
    try {
        if (whole) {
            written += writeWhole(*whole);
        }
        if (!commits.empty()) {
            written += journal_.append(commits, snapshotDigest_.value());
        }
    } catch (...) {
        fail(std::current_exception());
        throw;
    }
    std::lock_guard lock(stateMutex_);
    durable_ = target;
    bytesWritten_ += written;
    if (!wholeUnwritten_) {
        journalLength_ = journal_.length();
    }
    return target;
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
    {
        std::lock_guard io(ioMutex_);
        std::lock_guard lock(stateMutex_);
        if (rollbackNeeded_) {
            return;
        }
        if (!wholeUnwritten_ && unwritten_.empty() && !journal_.holdsCommits() && journal_.isUsable() &&
            !fileUncertain_) {
            return;
        }
    }
    waitUntilDurable(appendWhole(snapshot));
}

} // namespace quillmere
