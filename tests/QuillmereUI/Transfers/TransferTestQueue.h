#pragma once

#include "QuillmereTransfers/Queue/TransferQueueSnapshot.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/Transfers/TransferActions.h"
#include "support/ui/HeldCalls.h"
#include "support/ui/ModelTestServices.h"
#include "support/ui/QuillmereModelTestAccess.h"

#include <QWidget>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillmere::testing {

// A queue snapshot built by name: instances and jobs a test can refer to as "A", "A1" and read back by name.
class TestQueue {
public:
    UUID instance(const std::string& name, std::int64_t limit = 3);
    // A job of `instance` in `state` (queued by default), downloading "/remote/<name>" to "/downloads".
    TransferJob& job(const std::string& name, const UUID& instance, TransferState state = TransferState());

    TransferJob& operator[](const std::string& name);
    const UUID& id(const std::string& name) const { return ids_.at(name); }
    std::string name(const UUID& id) const;
    std::vector<std::string> names(const std::vector<UUID>& ids) const;
    // Removes the job from the snapshot (its name stays known).
    void remove(const std::string& name);

    TransferQueueSnapshot snapshot;

private:
    std::unordered_map<std::string, UUID> ids_;
    std::unordered_map<UUID, std::string> names_;
};

// A model over the kit's fakes whose published queue the test sets.
struct PublishedModel {
    ModelTestServices fakes;
    QuillmereModel model{fakes.services()};

    void publish(const TestQueue& queue) { QuillmereModelTestAccess::setTransfers(model, queue.snapshot); }
    void publishActivity(std::unordered_map<UUID, TransferActivity> activity) {
        QuillmereModelTestAccess::setActivity(model, std::move(activity));
    }
};

// Records what a transfer list asks of the engine, by the test queue's names ("move A2 before A1",
// "limit 6", "remove C"). Calls can be held until the test releases them. After a call, `afterCall` runs
// (a test publishes the queue the engine would then hold).
class RecordingTransferActions final : public TransferActions {
public:
    explicit RecordingTransferActions(const TestQueue& queue) : queue_(queue) {}

    QCoro::Task<> pause(UUID jobID) override { return record("pause " + queue_.name(jobID)); }
    QCoro::Task<> resume(UUID jobID) override { return record("resume " + queue_.name(jobID)); }
    QCoro::Task<> remove(UUID jobID) override { return record("remove " + queue_.name(jobID)); }
    QCoro::Task<> restart(UUID jobID) override { return record("restart " + queue_.name(jobID)); }
    QCoro::Task<> move(UUID jobID, std::optional<UUID> before) override;
    QCoro::Task<> setConcurrencyLimit(std::int64_t limit, UUID instanceID) override;
    QCoro::Task<> locateDestination(TransferJob job, QWidget* window) override;

    const std::vector<std::string>& calls() const { return calls_; }
    void clear() { calls_.clear(); }
    // From now on each call waits until released.
    void hold() { holding_ = true; }
    // Ends the oldest held call; false when none waits.
    bool release() { return held_.release(); }
    std::size_t held() const { return held_.size(); }

    std::function<void(const std::string& call)> afterCall;
    // The window the last locate call was given.
    QWidget* lastWindow = nullptr;

private:
    QCoro::Task<> record(std::string call);

    const TestQueue& queue_;
    std::vector<std::string> calls_;
    bool holding_ = false;
    HeldCalls held_;
};

} // namespace quillmere::testing
