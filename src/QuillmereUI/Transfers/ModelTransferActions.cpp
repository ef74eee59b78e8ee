/*
 * Turns each transfer action into a callable on a TransferCoordinator and hands it to run(), which
 * picks the coordinator, moves the work onto the pool and wraps it in the model's perform(). Job
 * actions call the coordinator itself, while order and limit changes go to its queue().
 * locateDestination() bypasses run() and calls the model directly.
 */
#include "QuillmereUI/Transfers/ModelTransferActions.h"

#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/Toolkit/Async.h"

namespace quillmere {

ModelTransferActions::ModelTransferActions(QuillmereModel& model) : model_(&model) {}

QCoro::Task<> ModelTransferActions::run(Call call) {
    // The QPointer is null once the model has been destroyed; the action then ends quietly.
    if (!model_) {
        co_return;
    }
    // The coordinator of the moment the action starts; the pool call keeps it alive.
    std::shared_ptr<TransferCoordinator> coordinator = model_->coordinator();
    // `coordinator` and `call` are captures, so they live in the function object and not in the
    // coroutine's frame: perform() has to keep that object until the operation has ended.
    std::function<QCoro::Task<>()> operation = [coordinator, call]() -> QCoro::Task<> {
        if (coordinator) {
            TransferCoordinator* target = coordinator.get();
            const Call* work = &call;
            co_await onPool([&] { (*work)(*target); });
        }
    };
    co_await model_->perform(std::move(operation));
}

QCoro::Task<> ModelTransferActions::pause(UUID jobID) {
    Call call = [jobID](TransferCoordinator& coordinator) {
        coordinator.pause(jobID);
    };
    co_await run(std::move(call));
}

QCoro::Task<> ModelTransferActions::resume(UUID jobID) {
    Call call = [jobID](TransferCoordinator& coordinator) {
        coordinator.resume(jobID);
    };
    co_await run(std::move(call));
}

QCoro::Task<> ModelTransferActions::remove(UUID jobID) {
    Call call = [jobID](TransferCoordinator& coordinator) {
        coordinator.remove(jobID);
    };
    co_await run(std::move(call));
}

QCoro::Task<> ModelTransferActions::restart(UUID jobID) {
    Call call = [jobID](TransferCoordinator& coordinator) {
        coordinator.restart(jobID);
    };
    co_await run(std::move(call));
}

// QueuePane passes no `before` to mean the end of the connection's jobs.
QCoro::Task<> ModelTransferActions::move(UUID jobID, std::optional<UUID> before) {
    Call call = [jobID, before](TransferCoordinator& coordinator) {
        coordinator.queue().move(jobID, before);
    };
    co_await run(std::move(call));
}

QCoro::Task<> ModelTransferActions::setConcurrencyLimit(std::int64_t limit, UUID instanceID) {
    Call call = [limit, instanceID](TransferCoordinator& coordinator) {
        coordinator.queue().setConcurrencyLimit(limit, instanceID);
    };
    co_await run(std::move(call));
}

QCoro::Task<> ModelTransferActions::locateDestination(TransferJob job, QWidget* window) {
    if (model_) {
        model_->locateDestination(std::move(job), window);
    }
    co_return;
}

} // namespace quillmere
