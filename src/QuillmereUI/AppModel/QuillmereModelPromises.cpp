/*
 * Runs promised file deliveries as cancellable tasks and lets a coroutine wait for the URL of a
 * finished download. A wait that cannot be answered at once parks its continuation in
 * promiseWaiters_, and a later refresh or a stop resumes it. Whoever extracts the entry from that
 * map resumes it, so a stop racing a refresh cannot resume one wait twice.
 */
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/ConnectionWindow/FilePromiseWriter.h"

namespace quillmere {

void QuillmereModel::deliverPromisedDownload(std::shared_ptr<FilePromiseWriter> writer, URL destination,
                                             std::shared_ptr<PromiseCompletion> completion) {
    // A task started after shutdown() has cancelled the entries of promiseTasks_ would miss that
    // cancellation, so the completion is answered here instead.
    if (didShutDown_) {
        completion->complete(std::make_exception_ptr(UserCancelledError()));
        return;
    }
    const UUID token = UUID::random();
    TaskHandle task = TaskHandle::start(
        [](std::stop_token stop, QPointer<QuillmereModel> self, UUID token,
           std::shared_ptr<FilePromiseWriter> writer, URL destination,
           std::shared_ptr<PromiseCompletion> completion) -> QCoro::Task<> {
            co_await writer->deliver(std::move(destination), std::move(completion), std::move(stop));
            if (self) {
                self->promiseTasks_.erase(token);
            }
        },
        QPointer(this), token, std::move(writer), std::move(destination), std::move(completion));
    // A delivery that ended before its first suspension has nothing left to cancel.
    if (!task.isFinished()) {
        // In a task that has already finished, the erase by token has run, so an entry added now
        // would stay in the map.
        promiseTasks_.insert_or_assign(token, std::move(task));
    }
}

QCoro::Task<URL> QuillmereModel::awaitPromisedDownload(UUID jobID, std::stop_token stop) {
    const UUID waiterID = UUID::random();
    const auto continuation = std::make_shared<Continuation<URL>>();
    // The stop may come from any thread: it only posts the cancellation to the main thread.
    const std::weak_ptr<MainAnchor<QuillmereModel>> anchor = anchor_;
    // Set up before the waiter is registered: a stop that lands after the check in
    // registerPromiseWaiter still posts a cancellation, which runs later on the main thread and
    // finds the entry.
    const std::stop_callback onStop(stop, [anchor, waiterID] {
        postToMain([anchor, waiterID] {
            const auto held = anchor.lock();
            if (QuillmereModel* model = held ? held->object() : nullptr) {
                model->resolvePromiseWaiter(waiterID, UserCancelledError());
            }
        });
    });
    registerPromiseWaiter(continuation, jobID, waiterID, stop);
    co_return co_await *continuation;
}

void QuillmereModel::registerPromiseWaiter(std::shared_ptr<Continuation<URL>> continuation, const UUID& jobID,
                                           const UUID& waiterID, const std::stop_token& stop) {
    // A job missing from the published snapshot is not taken as cancelled here, since it may be
    // too new to appear there.
    if (std::optional<PromiseOutcome> outcome = promiseOutcome(jobID, false)) {
        resumeWith(*continuation, *outcome);
        return;
    }
    if (stop.stop_requested()) {
        continuation->resumeThrowing(std::make_exception_ptr(UserCancelledError()));
        return;
    }
    promiseWaiters_.insert_or_assign(waiterID,
                                     PromiseWaiter{jobID, std::move(continuation), clock_->continuousNow()});
    Q_EMIT promiseWaitersChanged();
}

// Does nothing for an ID that is no longer waiting, as when a stop arrives after the outcome.
void QuillmereModel::resolvePromiseWaiter(const UUID& waiterID, const PromiseOutcome& outcome) {
    auto waiter = promiseWaiters_.extract(waiterID);
    if (waiter) {
        resumeWith(*waiter.mapped().continuation, outcome);
        Q_EMIT promiseWaitersChanged();
    }
}

AppLogger QuillmereModel::categoryLogger(std::string category) const {
    return AppLogger(std::move(category), services_.logWriter, services_.logSink);
}

} // namespace quillmere
