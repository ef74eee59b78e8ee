#pragma once

#include "QuillmereTransfers/TransferQueueStore.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::testing {

// A queue store that notes every commit in a log before it starts and once it has returned: what the queue
// acknowledged, to be checked against what a power loss left. The log lives outside the folders a power
// loss is modelled on, and is written before the commit goes on, so it never claims a commit that did not
// return.
class CommitLoggingStore final : public TransferQueueStore {
public:
    enum class Stage { beginning, returned };
    // Told of each commit at both stages; may end the process.
    using Observer = std::function<void(Stage, const TransferQueueSnapshot&)>;

    CommitLoggingStore(std::shared_ptr<TransferQueueStore> store, const std::filesystem::path& log,
                       Observer observer);
    ~CommitLoggingStore() override;

    std::optional<TransferQueueSnapshot> load() override;
    void save(const TransferQueueSnapshot& snapshot) override;
    void saveChange(const TransferQueueSnapshot& snapshot, const TransferQueueChange& change) override;
    void compact(const TransferQueueSnapshot& snapshot) override;

private:
    void commit(const TransferQueueSnapshot& snapshot, const std::function<void()>& write);
    void append(const std::string& line) const;

    const std::shared_ptr<TransferQueueStore> store_;
    const Observer observer_;
    int log_ = -1;
};

// What a CommitLoggingStore's log tells of the queue after a power loss: the last commit that returned and
// the one under way then, each as the compact JSON of its snapshot.
struct CommitLog {
    std::optional<std::string> lastReturned;
    std::optional<std::string> underWay;

    static CommitLog read(const std::filesystem::path& log);
    // The texts the stored queue may have: the last returned commit or the one under way ("none" stands
    // for no queue stored yet).
    std::vector<std::string> acceptable() const;
};

// The compact JSON of a snapshot, as the log holds it; "none" for no snapshot.
std::string snapshotText(const std::optional<TransferQueueSnapshot>& snapshot);

} // namespace quillmere::testing
