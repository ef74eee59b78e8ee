/*
 * A sleep joins the shared list with its deadline and suspends until wakeDue resumes it with true
 * or a stop resumes it with false. advance moves the clock before it wakes, so deadlines are
 * judged by the new time. Moving the clock directly wakes nobody.
 */
#include "FakeSleeper.h"

#include <algorithm>

namespace quillmere::testing {

FakeSleeper::FakeSleeper(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}

QCoro::Task<bool> FakeSleeper::sleep(std::chrono::nanoseconds duration, std::stop_token stop) {
    state_->requested.push_back(duration);
    if (stop.stop_requested()) {
        co_return false;
    }
    const auto wake = std::make_shared<Continuation<bool>>();
    // This copy keeps the list alive while the coroutine is suspended, even if the sleeper is
    // destroyed meanwhile.
    const std::shared_ptr<State> state = state_;
    state->sleeping.push_back({clock_->continuousNow() + duration, wake});
    wakeDue();
    std::stop_callback onStop(stop, [wake] { postToMain([wake] { wake->resume(false); }); });
    const bool slept = co_await *wake;
    std::erase_if(state->sleeping, [&](const Sleep& sleep) { return sleep.wake == wake; });
    co_return slept;
}

void FakeSleeper::advance(std::chrono::nanoseconds amount) {
    clock_->advance(amount);
    wakeDue();
}

void FakeSleeper::wakeDue() {
    const auto now = clock_->continuousNow();
    auto& sleeping = state_->sleeping;
    // Stable, so sleeps with equal deadlines wake in the order they began.
    std::stable_sort(sleeping.begin(), sleeping.end(),
                     [](const Sleep& a, const Sleep& b) { return a.deadline < b.deadline; });
    for (const Sleep& sleep : sleeping) {
        if (sleep.deadline <= now) {
            sleep.wake->resume(true);
        }
    }
    std::erase_if(sleeping, [&](const Sleep& sleep) { return sleep.deadline <= now; });
}

std::size_t FakeSleeper::sleeping() const {
    return state_->sleeping.size();
}

std::vector<std::chrono::nanoseconds> FakeSleeper::requested() const {
    return state_->requested;
}

} // namespace quillmere::testing
