#pragma once

#include "QuillmereTransfers/Queue/TransferQueueStore.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace quillmere::testing {

// A queue store that notes every commit in a log as it is handed to the store and once it has returned
// (is durable): what the queue acknowledged, to be checked against what a power loss left. The log lives
// outside the folders a power loss is modelled on, and is written before the commit goes on, so it never
// claims a commit that did not return.
class CommitLoggingStore final : public TransferQueueStore {
public:
    enum class Stage { beginning, returned };
    // Told of each commit at both stages, with its number in the order of commits; may end the process.
    using Observer = std::function<void(Stage, std::uint64_t commit, const TransferQueueSnapshot&)>;

    CommitLoggingStore(std::shared_ptr<TransferQueueStore> store, const std::filesystem::path& log,
                       Observer observer);
    ~CommitLoggingStore() override;

    std::optional<TransferQueueSnapshot> load() override;
    void save(const TransferQueueSnapshot& snapshot) override;
    Ticket append(const TransferQueueChange& change, const WholeQueue& wholeQueue) override;
    void waitUntilDurable(Ticket ticket) override;
    bool needsRollback() const override { return store_->needsRollback(); }
    void rolledBack() override { store_->rolledBack(); }
    Ticket lastDurable() const override { return store_->lastDurable(); }
    void compact(const TransferQueueSnapshot& snapshot) override;

private:
    // A commit of the whole queue, returned once `write` returns.
    void writeWhole(const TransferQueueSnapshot& snapshot, const std::function<void()>& write);
    // Notes the commit's beginning; returns its number.
    std::uint64_t begin(const TransferQueueSnapshot& snapshot);
    void end(std::uint64_t commit);
    void append(const std::string& line) const;

    const std::shared_ptr<TransferQueueStore> store_;
    const Observer observer_;
    int log_ = -1;
    std::mutex mutex_;
    std::uint64_t commits_ = 0;
    // Commits handed to the store and not yet returned: the store's ticket, the commit's number and queue.
    std::vector<std::tuple<Ticket, std::uint64_t, TransferQueueSnapshot>> waiting_;
};

// What a CommitLoggingStore's log tells of the queue after a power loss: the last commit that returned and
// those handed to the store after it (any of which a shared sync may have made durable), each as the compact
// JSON of its snapshot.
struct CommitLog {
    std::optional<std::string> lastReturned;
    std::vector<std::string> underWay;

    static CommitLog read(const std::filesystem::path& log);
    // The texts the stored queue may have: the last returned commit or one under way ("none" stands for no
    // queue stored yet).
    std::vector<std::string> acceptable() const;
};

// The compact JSON of a snapshot, as the log holds it; "none" for no snapshot.
std::string snapshotText(const std::optional<TransferQueueSnapshot>& snapshot);

} // namespace quillmere::testing
