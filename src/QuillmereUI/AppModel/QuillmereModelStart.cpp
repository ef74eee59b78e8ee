#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/Transfers/FinishedTransfersNotice.h"

#include <deque>
#include <thread>

namespace quillmere {

namespace {

std::string boolText(bool value) {
    return value ? "true" : "false";
}

// The main-thread end of the hand-over of finished sets: the sets in the order the coordinator yielded them
// and the one coroutine that takes them, one at a time. Main thread.
class FinishedInbox {
public:
    void push(FinishedTransfers finished) {
        sets_.push_back(std::move(finished));
        wake();
    }
    // Ends the taker's wait; sets not yet taken are dropped.
    void close() {
        closed_ = true;
        wake();
    }
    // The next set, waiting for one; nullopt once closed.
    QCoro::Task<std::optional<FinishedTransfers>> next() {
        while (sets_.empty() && !closed_) {
            const auto waiter = std::make_shared<Continuation<>>();
            waiter_ = waiter;
            co_await *waiter;
        }
        if (closed_) {
            co_return std::nullopt;
        }
        std::optional<FinishedTransfers> front(std::move(sets_.front()));
        sets_.pop_front();
        co_return front;
    }

private:
    void wake() {
        if (const auto waiter = std::exchange(waiter_, nullptr)) {
            waiter->resume();
        }
    }

    std::deque<FinishedTransfers> sets_;
    std::shared_ptr<Continuation<>> waiter_;
    bool closed_ = false;
};

} // namespace

QCoro::Task<> QuillmereModel::start() {
    if (refreshTask_ || startupError_ || starting_ || didShutDown_) {
        co_return;
    }
    starting_ = true;
    QPointer self(this);
    if (connections_) {
        const auto store = connections_;
        const bool enabled = services_.synchronizeConnections;
        co_await onPool([&] { store->startSync(enabled); });
        if (!self) {
            co_return;
        }
    }
    // A shutdown() during the wait has stopped the coordinator already: starting it now would run downloads
    // and keep the computer awake while the application quits. Checked and started on the main thread, with
    // no wait in between, so start and shut-down cannot interleave.
    if (didShutDown_) {
        starting_ = false;
        co_return;
    }
    if (coordinator_) {
        coordinator_->start(keepAwake_);
    }
    network_->start([self](bool satisfied) {
        if (self) {
            self->handlePathUpdate(satisfied);
        }
    });
    startFinishedTransfersListener();
    startRefreshLoop();
    co_await refresh();
    if (self) {
        starting_ = false;
        // Not awaited: the keyring may be slow to answer, and nothing waits for this.
        startUnawaited(&QuillmereModel::removeLeftoverCredentials);
    }
}

void QuillmereModel::handlePathUpdate(bool satisfied) {
    if (satisfied) {
        networkChanged();
    }
}

void QuillmereModel::networkChanged() {
    if (didShutDown_ || networkTask_ || !coordinator_) {
        return;
    }
    logger_.notice("Network path/wake change received");
    networkTask_ = TaskHandle::start(
        [](std::stop_token stop, QPointer<QuillmereModel> self,
           std::shared_ptr<TransferCoordinator> coordinator,
           std::shared_ptr<Sleeper> sleeper) -> QCoro::Task<> {
            const std::chrono::nanoseconds delay = networkChangeDelay;
            if (!co_await sleeper->sleep(delay, stop)) {
                co_return;
            }
            // Cleared before the coordinator works, so a change meanwhile opens the next window.
            if (self) {
                self->networkTask_ = TaskHandle();
            }
            co_await onPool([&] { coordinator->networkChanged(); });
        },
        QPointer(this), coordinator_, sleeper_);
}

void QuillmereModel::startFinishedTransfersListener() {
    if (!coordinator_) {
        return;
    }
    finishedTask_ = TaskHandle::start(
        [](std::stop_token stop, QPointer<QuillmereModel> self,
           std::shared_ptr<TransferCoordinator> coordinator) -> QCoro::Task<> {
            const auto inbox = std::make_shared<FinishedInbox>();
            std::stop_callback closeInbox(stop, [inbox] { postToMain([inbox] { inbox->close(); }); });
            // The stream blocks its taker: a thread of the task's own takes, the main thread handles. The
            // thread ends with the task's stop and is joined when this frame ends.
            std::jthread taker([coordinator, inbox, stop] {
                while (std::optional<FinishedTransfers> finished = coordinator->finished().take(stop)) {
                    postToMain([inbox, finished = std::move(*finished)]() mutable {
                        inbox->push(std::move(finished));
                    });
                }
            });
            // Strictly in turn: the next set only after the previous one's notice was posted.
            while (std::optional<FinishedTransfers> finished = co_await inbox->next()) {
                if (self) {
                    co_await self->transfersFinished(std::move(*finished));
                }
            }
        },
        QPointer(this), coordinator_);
}

void QuillmereModel::startRefreshLoop() {
    refreshTask_ = TaskHandle::start(
        [](std::stop_token stop, QPointer<QuillmereModel> self, std::shared_ptr<Clock> clock,
           std::shared_ptr<Sleeper> sleeper) -> QCoro::Task<> {
            std::chrono::nanoseconds syncDeadline = clock->continuousNow();
            while (!stop.stop_requested()) {
                if (self) {
                    co_await self->refresh();
                }
                if (stop.stop_requested()) {
                    co_return;
                }
                if (clock->continuousNow() >= syncDeadline) {
                    syncDeadline = clock->continuousNow() + synchronizationInterval;
                    if (self) {
                        self->startBackgroundSync();
                    }
                }
                if (!self) {
                    co_return;
                }
                const std::chrono::nanoseconds pause = self->refreshInterval();
                if (!co_await sleeper->sleep(pause, stop)) {
                    co_return;
                }
            }
        },
        QPointer(this), clock_, sleeper_);
}

// Not awaited, so a slow synchronisation never delays a refresh or the change that asked for it.
void QuillmereModel::startBackgroundSync() {
    startUnawaited(&QuillmereModel::syncNow);
}

void QuillmereModel::startUnawaited(QCoro::Task<> (QuillmereModel::*operation)()) {
    TaskHandle::start(
        [](std::stop_token, QPointer<QuillmereModel> self,
           QCoro::Task<> (QuillmereModel::*run)()) -> QCoro::Task<> {
            if (self) {
                co_await (self.data()->*run)();
            }
        },
        QPointer(this), operation);
}

QCoro::Task<> QuillmereModel::transfersFinished(FinishedTransfers finished) {
    const std::string sound = playSoundWhenFinished_ ? finishSound_.name : "off";
    logger_.notice("Transfers finished completed=" + std::to_string(finished.completed.size()) +
                   " stopped=" + std::to_string(finished.stopped.size()) +
                   " notification=" + boolText(notifyWhenFinished_) + " sound=" + sound);
    const std::shared_ptr<TransferAlerts> alerts = services_.alerts;
    if (!alerts) {
        co_return;
    }
    if (playSoundWhenFinished_) {
        alerts->play(finishSound_);
    }
    if (!notifyWhenFinished_) {
        co_return;
    }
    QPointer self(this);
    FinishedTransfersNotice notice = FinishedTransfersNotice::make(finished.completed, finished.stopped);
    co_await alerts->post(std::move(notice));
    if (self) {
        co_await refreshNotificationStatus();
    }
}

QCoro::Task<> QuillmereModel::refreshNotificationStatus() {
    const std::shared_ptr<TransferAlerts> alerts = services_.alerts;
    if (!alerts) {
        co_return;
    }
    QPointer self(this);
    const NotificationAuthorization status = co_await alerts->authorizationStatus();
    if (self) {
        setNotificationStatus(status);
    }
}

void QuillmereModel::playFinishSound() {
    if (services_.alerts) {
        services_.alerts->play(finishSound_);
    }
}

} // namespace quillmere
