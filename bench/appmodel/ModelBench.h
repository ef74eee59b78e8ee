#pragma once

#include "QuillmereTransfers/Queue/TransferQueueStore.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::bench {

// What a model needs besides its queue, none of it touching the disk, the keyring or the network: a private
// data folder, preferences in memory, a keyring without items, a network monitor that never reports.
struct BenchServices {
    std::filesystem::path folder;
    QuillmereModel::Services services;

    BenchServices();
    ~BenchServices();
};

// A queue file in memory that counts its saves.
class MemoryQueueStore final : public TransferQueueStore {
public:
    explicit MemoryQueueStore(TransferQueueSnapshot stored) : stored_(std::move(stored)) {}
    std::optional<TransferQueueSnapshot> load() override;
    void save(const TransferQueueSnapshot& snapshot) override;
    int saves() const;

private:
    mutable std::mutex mutex_;
    TransferQueueSnapshot stored_;
    int saves_ = 0;
};

// Runs the event loop until the task ends.
void runToEnd(QCoro::Task<> task);
// CPU time of the calling thread.
std::chrono::nanoseconds threadCPUTime();

// The value at `fraction` (0 to 1) of the sorted values, the nearest rank; 0 when there are none.
double percentile(std::vector<double> values, double fraction);

struct Summary {
    double median;
    double p90;
    double maximum;
};
// Of milliseconds.
Summary summarize(std::vector<double> values);
std::string describe(const Summary& summary);

} // namespace quillmere::bench
