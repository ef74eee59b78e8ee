#pragma once

#include "QuillmereCore/Clock.h"
#include "QuillmereUI/Toolkit/Async.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

namespace quillmere::testing {

// Sleeps on a ManualClock, so a test steps time instead of waiting: a sleep ends when advance() brings the
// clock's continuous time to its deadline, or soon after its stop is requested. A sleep of zero or less ends
// at once. Wakes go through the event loop like real ones: run it (runToEnd, waitUntil, runPosted) after
// advance(). Main thread.
//
//     auto clock = std::make_shared<ManualClock>();
//     auto sleeper = std::make_shared<FakeSleeper>(clock);
//     ... start the loop under test ...
//     ASSERT_TRUE(waitUntil([&] { return sleeper->sleeping() == 1; }));
//     sleeper->advance(std::chrono::milliseconds(500));
class FakeSleeper final : public Sleeper {
public:
    explicit FakeSleeper(std::shared_ptr<ManualClock> clock);

    QCoro::Task<bool> sleep(std::chrono::nanoseconds duration, std::stop_token stop) override;

    // Moves the clock (both of its times) forward and ends every sleep that is then due.
    void advance(std::chrono::nanoseconds amount);
    // Sleeps waiting now.
    std::size_t sleeping() const;
    // Every duration asked for, in order.
    std::vector<std::chrono::nanoseconds> requested() const;

    const std::shared_ptr<ManualClock>& clock() const { return clock_; }

private:
    struct Sleep {
        std::chrono::nanoseconds deadline;
        std::shared_ptr<Continuation<bool>> wake;
    };
    struct State {
        std::vector<Sleep> sleeping;
        std::vector<std::chrono::nanoseconds> requested;
    };
    void wakeDue();

    std::shared_ptr<ManualClock> clock_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace quillmere::testing
