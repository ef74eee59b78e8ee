#pragma once

#include "QuillmereUI/AppModel/NetworkMonitor.h"

#include <utility>

namespace quillmere::testing {

// A network monitor the test drives: report() calls the model's handler, as a change of the network would,
// while the monitor is started and not cancelled. Main thread.
class FakeNetworkMonitor final : public NetworkMonitor {
public:
    void start(Handler handler) override {
        ++starts_;
        if (!cancelled_) {
            handler_ = std::move(handler);
        }
    }
    void cancel() override {
        cancelled_ = true;
        handler_ = nullptr;
    }

    void report(bool satisfied) {
        if (handler_) {
            handler_(satisfied);
        }
    }
    int starts() const { return starts_; }
    bool cancelled() const { return cancelled_; }

private:
    Handler handler_;
    int starts_ = 0;
    bool cancelled_ = false;
};

} // namespace quillmere::testing
