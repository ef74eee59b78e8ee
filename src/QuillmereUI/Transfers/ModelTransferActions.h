#pragma once

#include "QuillmereUI/Transfers/TransferActions.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <functional>

namespace quillmere {

class QuillmereModel;
class TransferCoordinator;

// The transfer lists' engine calls in the application: each runs on the pool, against the coordinator the
// model holds when the call starts (nothing without one: the saved data did not open), inside the model's
// step that reports a failure. Main thread.
class ModelTransferActions final : public TransferActions {
public:
    // One engine call that may throw; it awaits the pool itself.
    using Operation = std::function<QCoro::Task<>()>;
    // Awaits an operation and never throws: after a success the new queue is published, after a failure it
    // is logged and shown in the application-wide alert.
    using Perform = std::function<QCoro::Task<>(Operation)>;
    // Asks the user for a job's download folder, as a sheet on the window (free-standing without one).
    using Locate = std::function<void(const TransferJob& job, QWidget* window)>;

    // An empty `perform` logs "User operation failed" and sets the model's error message on a failure, and
    // leaves the publication to the model's refresh loop.
    ModelTransferActions(QuillmereModel& model, Perform perform, Locate locate);

    QCoro::Task<> pause(UUID jobID) override;
    QCoro::Task<> resume(UUID jobID) override;
    QCoro::Task<> remove(UUID jobID) override;
    QCoro::Task<> restart(UUID jobID) override;
    QCoro::Task<> move(UUID jobID, std::optional<UUID> before) override;
    QCoro::Task<> setConcurrencyLimit(std::int64_t limit, UUID instanceID) override;
    QCoro::Task<> locateDestination(TransferJob job, QWidget* window) override;

private:
    using Call = std::function<void(TransferCoordinator&)>;
    QCoro::Task<> run(Call call);

    QPointer<QuillmereModel> model_;
    Perform perform_;
    Locate locate_;
};

} // namespace quillmere
