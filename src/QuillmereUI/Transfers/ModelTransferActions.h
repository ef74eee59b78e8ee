#pragma once

#include "QuillmereUI/Transfers/TransferActions.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <functional>

namespace quillmere {

class QuillmereModel;
class TransferCoordinator;

// The transfer lists' engine calls in the application: each runs on the pool, against the coordinator the
// model holds when the call starts (nothing without one: the saved data did not open), as one of the model's
// user operations (perform()): after a success the new queue is published at once, a failure is logged and
// shown in the application-wide alert. Main thread.
class ModelTransferActions final : public TransferActions {
public:
    explicit ModelTransferActions(QuillmereModel& model);

    QCoro::Task<> pause(UUID jobID) override;
    QCoro::Task<> resume(UUID jobID) override;
    QCoro::Task<> remove(UUID jobID) override;
    QCoro::Task<> restart(UUID jobID) override;
    QCoro::Task<> move(UUID jobID, std::optional<UUID> before) override;
    QCoro::Task<> setConcurrencyLimit(std::int64_t limit, UUID instanceID) override;
    // The model's own folder question, which reports its failures itself; ends once the question is asked.
    QCoro::Task<> locateDestination(TransferJob job, QWidget* window) override;

private:
    using Call = std::function<void(TransferCoordinator&)>;
    QCoro::Task<> run(Call call);

    QPointer<QuillmereModel> model_;
};

} // namespace quillmere
