#pragma once

#include "QuillmereUI/Toolkit/Async.h"

#include <memory>
#include <vector>

namespace quillmere::testing {

// Calls of a fake that wait until the test lets them go, oldest first. Main thread.
class HeldCalls {
public:
    // Ends when release() reaches this call.
    QCoro::Task<> wait() {
        const auto released = std::make_shared<Continuation<>>();
        held_.push_back(released);
        co_await *released;
    }

    // Lets the oldest waiting call go on; false when none waits.
    bool release() {
        if (held_.empty()) {
            return false;
        }
        const auto oldest = held_.front();
        held_.erase(held_.begin());
        oldest->resume();
        return true;
    }

    std::size_t size() const { return held_.size(); }

private:
    std::vector<std::shared_ptr<Continuation<>>> held_;
};

} // namespace quillmere::testing
