#pragma once

#include "QuillmereTransfers/TransferQueueJournal.h"
#include "QuillmereTransfers/TransferQueueSnapshot.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// What one commit changed in the queue, for stores that write only that.
struct TransferQueueChange {
    bool instances = false;        // the instances changed (any of them)
    std::vector<std::size_t> jobs; // positions, in the new snapshot, of jobs changed or added
    std::vector<UUID> removedJobs;
    bool reordered = false; // jobs moved otherwise than by appending and removing
};

// Where the transfer queue keeps its snapshot. Neither operation validates; the queue does.
class TransferQueueStore {
public:
    virtual ~TransferQueueStore() = default;
    // nullopt when no queue has been stored yet.
    virtual std::optional<TransferQueueSnapshot> load() = 0;
    // Afterwards `snapshot` is the stored queue; a failure leaves the previous one.
    virtual void save(const TransferQueueSnapshot& snapshot) = 0;
    // The same, for a snapshot that differs from the one last loaded or saved by `change` alone. Stores
    // that can write just the change do; the others write the whole snapshot.
    virtual void saveChange(const TransferQueueSnapshot& snapshot, const TransferQueueChange& change) {
        save(snapshot);
    }
    // Puts what is stored into its most compact form, `snapshot` being the stored queue. Nothing by default.
    virtual void compact(const TransferQueueSnapshot& snapshot) {}
};

// The queue file ("transfers.json"): compact JSON with sorted keys, replaced atomically and durably, and
// beside it the journal of the changes since ("transfers.journal", TransferQueueJournal). A change is
// appended to the journal and synced; once the journal would outgrow the queue file (or 1 MiB, for
// small queues), the queue is written whole instead and the journal starts over, as it does on compact().
// So a crash leaves the queue as it was after its last committed change, and a change costs what changed,
// not the whole queue. Loading replays the journal onto the queue file.
//
// Keeps the state of the files between calls: one store per queue file, used by one caller at a time.
class JSONTransferQueueStore final : public TransferQueueStore {
public:
    static constexpr std::uint64_t minimumJournalLimit = 1024 * 1024;

    // No file access until load or save. The journal's name is the queue file's with the extension
    // ".journal" in place of ".json".
    explicit JSONTransferQueueStore(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& journalPath() const { return journal_.path(); }
    // Bytes written to the queue file and the journal by this store so far.
    std::uint64_t bytesWritten() const { return bytesWritten_; }

    // nullopt when the queue file or a folder on its path does not exist; any other read or decoding
    // failure (std::system_error, JsonDecodingError, TransferQueueError for the journal) is thrown and the
    // files are left alone.
    std::optional<TransferQueueSnapshot> load() override;
    // Encodes first (nothing is touched when that fails), creates missing folders, then replaces the file.
    void save(const TransferQueueSnapshot& snapshot) override;
    void saveChange(const TransferQueueSnapshot& snapshot, const TransferQueueChange& change) override;
    void compact(const TransferQueueSnapshot& snapshot) override;

private:
    std::filesystem::path path_;
    TransferQueueJournal journal_;
    std::optional<std::string> snapshotDigest_; // of the queue file as this store last read or wrote it
    std::uint64_t snapshotLength_ = 0;
    std::uint64_t bytesWritten_ = 0;
};

} // namespace quillmere
