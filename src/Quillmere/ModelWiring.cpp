#include "Quillmere/ModelWiring.h"

#include "QuillmereLogging/FileLogWriter.h"

#include <QPointer>
#include <algorithm>

namespace quillmere {

namespace {

bool isOutstanding(const TransferState& state) {
    return !state.is(TransferState::Case::completed) && !state.is(TransferState::Case::needsAttention) &&
           !state.is(TransferState::Case::paused);
}

QCoro::Task<> shutdown(QPointer<QuillmereModel> model, std::shared_ptr<FileUserDefaults> defaults) {
    if (model) {
        model->logger().notice("Application shutdown complete");
    }
    // Both block on the disk: off the main thread. The parameter outlives the call, which it awaits.
    co_await onPool([&] {
        try {
            defaults->flush();
        } catch (const std::exception&) {
            // The last change may be lost; nothing is left to tell.
        }
        FileLogWriter::shared()->flush();
    });
}

} // namespace

ModelLifecycle modelLifecycle(QuillmereModel& model, std::shared_ptr<FileUserDefaults> defaults) {
    QPointer<QuillmereModel> guarded(&model);
    ModelLifecycle lifecycle;
    lifecycle.start = []() -> QCoro::Task<> {
        co_return;
    };
    lifecycle.shutdown = [guarded, defaults]() {
        return shutdown(guarded, defaults);
    };
    lifecycle.networkChanged = [] {
    };
    lifecycle.hasOutstandingWork = [guarded] {
        return guarded && std::ranges::any_of(guarded->transfers().jobs, [](const TransferJob& job) {
                   return isOutstanding(job.state);
               });
    };
    return lifecycle;
}

} // namespace quillmere
