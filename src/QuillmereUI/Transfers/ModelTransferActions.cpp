#include "QuillmereUI/Transfers/ModelTransferActions.h"

#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/Toolkit/Async.h"

#include <exception>

namespace quillmere {

namespace {

QCoro::Task<> reportFailures(QPointer<QuillmereModel> model, ModelTransferActions::Operation operation) {
    try {
        co_await operation();
    } catch (const std::exception& error) {
        if (model) {
            model->logger().error("User operation failed", error);
            model->setErrorMessage(error.what());
        }
    }
}

} // namespace

ModelTransferActions::ModelTransferActions(QuillmereModel& model, Perform perform, Locate locate)
    : model_(&model), perform_(std::move(perform)), locate_(std::move(locate)) {}

QCoro::Task<> ModelTransferActions::run(Call call) {
    if (!model_) {
        co_return;
    }
    // The coordinator of the moment the action starts; the pool call keeps it alive.
    std::shared_ptr<TransferCoordinator> coordinator = model_->coordinator();
    Operation operation = [coordinator, call]() -> QCoro::Task<> {
        if (coordinator) {
            TransferCoordinator* target = coordinator.get();
            const Call* work = &call;
            co_await onPool([&] { (*work)(*target); });
        }
    };
    if (perform_) {
        const Perform perform = perform_;
        co_await perform(std::move(operation));
    } else {
        const QPointer<QuillmereModel> model = model_;
        co_await reportFailures(model, std::move(operation));
    }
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
    if (locate_) {
        locate_(job, window);
    }
    co_return;
}

} // namespace quillmere
