/*
 * Each call is logged before anything else happens, so the log keeps the order across methods. A
 * post also stores its notice before it waits, so a held post is already visible to the test.
 */
#include "FakeTransferAlerts.h"

#include <algorithm>

namespace quillmere::testing {

QCoro::Task<> FakeTransferAlerts::post(FinishedTransfersNotice notice) {
    // The title is read before the next line moves the notice away.
    calls_.push_back("post " + notice.title);
    posted_.push_back(std::move(notice));
    if (!holding_) {
        co_return;
    }
    co_await held_.wait();
}

void FakeTransferAlerts::play(const AlertSound& sound) {
    calls_.push_back("play " + sound.name);
    played_.push_back(sound);
}

QCoro::Task<NotificationAuthorization> FakeTransferAlerts::authorizationStatus() {
    calls_.push_back("authorizationStatus");
    co_return status;
}

QCoro::Task<NotificationAuthorization> FakeTransferAlerts::requestAuthorization() {
    calls_.push_back("requestAuthorization");
    co_return status;
}

int FakeTransferAlerts::authorizationRequests() const {
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), "requestAuthorization"));
}

} // namespace quillmere::testing
