#pragma once

#include "QuillmereUI/Toolkit/Async.h"
#include "QuillmereUI/Transfers/TransferAlerts.h"
#include "support/ui/HeldCalls.h"

#include <memory>
#include <string>
#include <vector>

namespace quillmere::testing {

// Records what the model asks of the alerts, in order, and answers with `status`. Posts can be held: a held
// post ends only when the test releases it, so a test can see what waits for it. Main thread.
class FakeTransferAlerts final : public TransferAlerts {
public:
    // What authorizationStatus() and requestAuthorization() answer.
    NotificationAuthorization status = NotificationAuthorization::authorized;

    QCoro::Task<> post(FinishedTransfersNotice notice) override;
    void play(const AlertSound& sound) override;
    QCoro::Task<NotificationAuthorization> authorizationStatus() override;
    QCoro::Task<NotificationAuthorization> requestAuthorization() override;

    // Every call, in order: "post <title>", "play <name>", "authorizationStatus", "requestAuthorization".
    const std::vector<std::string>& calls() const { return calls_; }
    const std::vector<FinishedTransfersNotice>& posted() const { return posted_; }
    const std::vector<AlertSound>& played() const { return played_; }
    int authorizationRequests() const;

    // From now on each post waits until released.
    void holdPosts() { holding_ = true; }
    // Ends the oldest held post; false when none waits.
    bool releasePost() { return held_.release(); }
    std::size_t heldPosts() const { return held_.size(); }

private:
    std::vector<std::string> calls_;
    std::vector<FinishedTransfersNotice> posted_;
    std::vector<AlertSound> played_;
    bool holding_ = false;
    HeldCalls held_;
};

} // namespace quillmere::testing
