#pragma once

#include "QuillmereTransfers/TransferQueueSnapshot.h"

#include <filesystem>
#include <optional>

namespace quillmere {

// Where the transfer queue keeps its snapshot. Neither operation validates; the queue does.
class TransferQueueStore {
public:
    virtual ~TransferQueueStore() = default;
    // nullopt when no queue has been stored yet.
    virtual std::optional<TransferQueueSnapshot> load() = 0;
    // Afterwards `snapshot` is the stored queue; a failure leaves the previous one.
    virtual void save(const TransferQueueSnapshot& snapshot) = 0;
};

// The queue file ("transfers.json"): compact JSON with sorted keys, replaced atomically and durably on
// every save, so a crash leaves either the old or the new queue.
class JSONTransferQueueStore final : public TransferQueueStore {
public:
    // No file access until load or save.
    explicit JSONTransferQueueStore(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& path() const { return path_; }

    // nullopt when the file or a folder on its path does not exist; any other read or decoding failure
    // (std::system_error, JsonDecodingError) is thrown and the file is left alone.
    std::optional<TransferQueueSnapshot> load() override;
    // Encodes first (nothing is touched when that fails), creates missing folders, then replaces the file.
    void save(const TransferQueueSnapshot& snapshot) override;

private:
    std::filesystem::path path_;
};

} // namespace quillmere
