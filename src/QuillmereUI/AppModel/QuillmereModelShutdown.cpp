#include "QuillmereLogging/FileLogWriter.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"

namespace quillmere {

bool QuillmereModel::hasDownloadsInProgress() const {
    using Case = TransferState::Case;
    return std::any_of(transfers_->jobs.begin(), transfers_->jobs.end(), [](const TransferJob& job) {
        const Case state = job.state.stateCase();
        return state == Case::queued || state == Case::transferring || state == Case::pausing ||
               state == Case::removing;
    });
}

QCoro::Task<> QuillmereModel::shutdown() {
    QPointer self(this);
    saveWindowSessions();
    setDidShutDown();
    for (TaskHandle* task : {&refreshTask_, &finishedTask_, &networkTask_}) {
        task->cancel();
        *task = TaskHandle();
    }
    // Their waits end with UserCancelledError; the tasks remove themselves.
    for (const auto& [token, task] : promiseTasks_) {
        task.cancel();
    }
    network_->cancel();
    // The layout of step one, the windows open at quit, is on disk before the engine stops.
    co_await layoutWritten();
    if (!self) {
        co_return;
    }

    if (coordinator_) {
        const auto coordinator = coordinator_;
        co_await onPool([&] { coordinator->shutdown(); });
        if (!self) {
            co_return;
        }
    }
    // Only now: an attempt that still asked would otherwise ask again.
    const std::vector<CertificateApprovalRequest> pending = certificateApprovals_->requests();
    for (const CertificateApprovalRequest& request : pending) {
        certificateApprovals_->resolve(request.id, false);
    }
    if (connections_) {
        const auto store = connections_;
        co_await onPool([&] { store->stopSync(); });
        if (!self) {
            co_return;
        }
    }
    logger_.info("Application shutdown complete");
    const std::shared_ptr<FileLogWriter> writer = logger_.writer();
    co_await onPool([&] { writer->flush(); });
}

} // namespace quillmere
