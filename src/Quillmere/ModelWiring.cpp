#include "Quillmere/ModelWiring.h"

#include "QuillmereCore/AllocatorTuning.h"
#include "QuillmereLogging/FileLogWriter.h"

#include <QPointer>

namespace quillmere {

namespace {

QCoro::Task<> start(QPointer<QuillmereModel> model) {
    if (model) {
        co_await model->start();
    }
    // The queue and the connections are read and published: what reading them used goes back.
    co_await onPool([] { returnFreedMemory(); });
}

QCoro::Task<> shutdown(QPointer<QuillmereModel> model, std::function<void()> flushDefaults) {
    if (model) {
        co_await model->shutdown();
    }
    // After the model's shut-down, whose last steps may still write a default or a log line. Both block on
    // the disk: off the main thread. The parameter outlives the call, which it awaits.
    co_await onPool([&] {
        if (flushDefaults) {
            try {
                flushDefaults();
            } catch (const std::exception&) {
                // The last change may be lost; nothing is left to tell.
            }
        }
        FileLogWriter::shared()->flush();
    });
}

} // namespace

ModelLifecycle modelLifecycle(QuillmereModel& model, std::function<void()> flushDefaults) {
    QPointer<QuillmereModel> guarded(&model);
    ModelLifecycle lifecycle;
    lifecycle.start = [guarded]() {
        return start(guarded);
    };
    lifecycle.shutdown = [guarded, flushDefaults = std::move(flushDefaults)]() {
        return shutdown(guarded, flushDefaults);
    };
    lifecycle.networkChanged = [guarded] {
        if (guarded) {
            guarded->networkChanged();
        }
    };
    lifecycle.hasOutstandingWork = [guarded] {
        return guarded && guarded->hasOutstandingWork();
    };
    return lifecycle;
}

void quitWhenIdle(QuillmereModel& model, QuillmereApplicationDelegate& delegate) {
    QObject::connect(&model, &QuillmereModel::transfersChanged, &delegate,
                     &QuillmereApplicationDelegate::outstandingWorkChanged);
    QObject::connect(&model, &QuillmereModel::promiseWaitersChanged, &delegate,
                     &QuillmereApplicationDelegate::outstandingWorkChanged);
}

} // namespace quillmere
