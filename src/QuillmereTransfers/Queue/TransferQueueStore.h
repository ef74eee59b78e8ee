#pragma once

#include "QuillmereCore/SharedRuns.h"
#include "QuillmereTransfers/Queue/TransferQueueJournal.h"
#include "QuillmereTransfers/Queue/TransferQueueSnapshot.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// What one commit changed in the queue, for stores that write only that: the new values, in the order the
// commit made them.
struct TransferQueueChange {
    const std::vector<ConnectionInstance>* instances = nullptr; // all of them, when any changed
    std::vector<const TransferJob*> jobs;                       // jobs changed or added, new values
    std::vector<UUID> removedJobs;
    bool reordered = false; // jobs moved otherwise than by appending and removing
};

// Where the transfer queue keeps its snapshot. Neither operation validates; the queue does.
//
// A commit is written in two steps, so that commits made at once can share what makes them durable: append()
// takes it in the order of commits (the queue calls it under its commit-order lock, so a store that can
// write later makes no write there), and waitUntilDurable() returns once it is on stable storage (called
// without any lock of the queue's; a store may make the commits of several callers durable with one sync).
// Stores that write synchronously do it all in append().
class TransferQueueStore {
public:
    // Orders appended commits: each one's number is greater than the last.
    using Ticket = std::uint64_t;
    // The queue after the commit being appended, made only when a store needs all of it.
    using WholeQueue = std::function<TransferQueueSnapshot()>;

    virtual ~TransferQueueStore() = default;
    // nullopt when no queue has been stored yet.
    virtual std::optional<TransferQueueSnapshot> load() = 0;
    // Afterwards `snapshot` is the stored queue, durably; a failure leaves the previous one.
    virtual void save(const TransferQueueSnapshot& snapshot) = 0;
    // Takes a commit that differs from the queue as last loaded, saved or appended by `change` alone. A
    // failure leaves the stored queue as it was. By default the whole queue is saved at once.
    virtual Ticket append(const TransferQueueChange& change, const WholeQueue& wholeQueue) {
        save(wholeQueue());
        return 0;
    }
    // Returns once the commit with `ticket`, and every one appended before it, is durable. Throws when that
    // cannot be made sure of: the commit and every one appended after the last durable one have then
    // failed, and the store takes no more commits until rolledBack() says the caller has forgotten them.
    virtual void waitUntilDurable(Ticket ticket) {}
    // Whether commits failed in waitUntilDurable() that the caller has still to forget.
    virtual bool needsRollback() const { return false; }
    // The last commit known to be durable.
    virtual Ticket lastDurable() const { return std::numeric_limits<Ticket>::max(); }
    // The caller's queue is back at the last durable commit: the store takes commits again.
    virtual void rolledBack() {}
    // Puts what is stored into its most compact form, `snapshot` being the stored queue. Nothing by default.
    virtual void compact(const TransferQueueSnapshot& snapshot) {}
};

// The queue file ("transfers.json"): compact JSON with sorted keys, replaced atomically and durably, and
// beside it the journal of the changes since ("transfers.journal", TransferQueueJournal). A commit goes to
// the journal: the commits appended while one sync runs are written after it as one entry and share the
// next sync, so that many callers committing at once pay for one sync, not one each. Once the journal would
// outgrow the queue file (or 1 MiB, for small queues), the queue is written whole instead and the journal
// starts over, as it does on compact(). So a crash or power loss leaves the queue as it was after its last
// durable commit, and a commit costs what changed, not the whole queue. Loading replays the journal onto
// the queue file.
//
// After a failure of any write, what reached the disk is unknown: the journal is no longer appended to
// until the queue file has been written whole again, and that write leaves no entry of the old journal
// that could apply to it.
//
// Keeps the state of the files between calls: one store per queue file. append(), save() and compact()
// are called by one caller at a time; waitUntilDurable() by any number of threads.
class JSONTransferQueueStore final : public TransferQueueStore {
public:
    static constexpr std::uint64_t minimumJournalLimit = 1024 * 1024;

    // Replaces the queue file whole; writeFileAtomically unless a test puts a failure in its way.
    using FileWriter = std::function<void(const std::filesystem::path&, std::string_view)>;

    // No file access until load or save. The journal's name is the queue file's with the extension
    // ".journal" in place of ".json".
    explicit JSONTransferQueueStore(std::filesystem::path path, FileWriter writeWhole = {});

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& journalPath() const { return journal_.path(); }
    // Bytes written to the queue file and the journal by this store so far.
    std::uint64_t bytesWritten() const;

    // nullopt when the queue file or a folder on its path does not exist; any other read or decoding
    // failure (std::system_error, JsonDecodingError, TransferQueueError for the journal) is thrown and the
    // files are left alone. The files found are synced once: what another process wrote and did not make
    // durable is made so before anything builds on it.
    std::optional<TransferQueueSnapshot> load() override;
    // Encodes first (nothing is touched when that fails), creates missing folders, then replaces the file.
    void save(const TransferQueueSnapshot& snapshot) override;
    Ticket append(const TransferQueueChange& change, const WholeQueue& wholeQueue) override;
    void waitUntilDurable(Ticket ticket) override;
    bool needsRollback() const override;
    void rolledBack() override;
    Ticket lastDurable() const override;
    void compact(const TransferQueueSnapshot& snapshot) override;

private:
    // A whole queue to be written: it holds every commit appended before it.
    struct WholeWrite {
        std::string contents;
        std::string digest;
    };

    // Takes the whole queue in place of every commit not yet written; returns its ticket.
    Ticket appendWhole(const TransferQueueSnapshot& snapshot);
    // Writes what was appended and not yet written, as the one writer of the files: the whole queue when one
    // is waiting, then the commits appended after it as one journal entry. Returns the last commit it made
    // durable.
    Ticket writeAppended();
    // Writes the whole queue and starts the journal over; called with ioMutex_ held. Returns the bytes
    // written.
    std::uint64_t writeWhole(const WholeWrite& whole);
    void fail(std::exception_ptr failure);

    const std::filesystem::path path_;
    const FileWriter writeWhole_;

    // Held across every write of the files, so that they are written by one thread at a time; never while a
    // commit is appended.
    std::mutex ioMutex_;
    TransferQueueJournal journal_;              // under ioMutex_
    std::optional<std::string> snapshotDigest_; // of the queue file as last read or written; ioMutex_
    std::uint64_t snapshotLength_ = 0;          // under ioMutex_
    bool fileUncertain_ = false;                // a whole write failed after it began; ioMutex_

    // Never held across a write or a sync. Lock order: ioMutex_, then stateMutex_.
    mutable std::mutex stateMutex_;
    std::condition_variable changed_;
    // A ticket per commit; a failed write fails every commit appended so far.
    SharedRuns runs_;
    std::optional<WholeWrite> wholeUnwritten_; // the whole queue, when it is to be written before unwritten_
    std::vector<std::string> unwritten_;       // commits appended and not yet written, in order
    std::uint64_t unwrittenLength_ = 0;
    std::uint64_t journalLength_ = 0; // the journal's length as last written, or 0 once a whole write waits
    std::uint64_t journalLimit_ = minimumJournalLimit;
    bool journalUsable_ = true;
    Ticket durable_ = 0;
    bool rollbackNeeded_ = false;
    std::exception_ptr failure_;
    std::uint64_t bytesWritten_ = 0;
};

} // namespace quillmere
