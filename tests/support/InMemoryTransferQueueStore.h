#pragma once

#include "QuillmereTransfers/Queue/TransferQueueStore.h"

#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>

namespace quillmere::testing {

// A transfer queue store in memory that counts its writes and can be told to fail them, as a full or
// read-only disk would.
class InMemoryTransferQueueStore : public TransferQueueStore {
public:
    explicit InMemoryTransferQueueStore(std::optional<TransferQueueSnapshot> stored = std::nullopt)
        : stored_(std::move(stored)) {}

    std::optional<TransferQueueSnapshot> load() override {
        std::lock_guard lock(mutex_);
        return stored_;
    }

    void save(const TransferQueueSnapshot& snapshot) override {
        std::lock_guard lock(mutex_);
        if (failSaves_) {
            throw std::system_error(EROFS, std::generic_category(), "save transfer queue");
        }
        stored_ = snapshot;
        ++saveCount_;
    }

    std::optional<TransferQueueSnapshot> stored() const {
        std::lock_guard lock(mutex_);
        return stored_;
    }
    // Successful saves so far.
    int saveCount() const {
        std::lock_guard lock(mutex_);
        return saveCount_;
    }
    void setFailSaves(bool fail) {
        std::lock_guard lock(mutex_);
        failSaves_ = fail;
    }

private:
    mutable std::mutex mutex_;
    std::optional<TransferQueueSnapshot> stored_;
    int saveCount_ = 0;
    bool failSaves_ = false;
};

} // namespace quillmere::testing
