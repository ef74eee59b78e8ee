#include "QuillmereUI/Toolkit/CoalescedRuns.h"

#include "QuillmereUI/Toolkit/Async.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace quillmere {

struct CoalescedRuns::State {
    std::function<QCoro::Task<>()> operation;
    std::uint64_t asked = 0;   // calls so far, each with its number
    std::uint64_t covered = 0; // the calls before the last run that has ended
    bool running = false;
    // The callers still waiting, with their numbers, in the order they asked.
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Continuation<>>>> waiting;
};

CoalescedRuns::CoalescedRuns(std::function<QCoro::Task<>()> operation) : state_(std::make_shared<State>()) {
    state_->operation = std::move(operation);
}

QCoro::Task<> CoalescedRuns::run() {
    const std::shared_ptr<State> state = state_;
    auto ended = std::make_shared<Continuation<>>();
    state->waiting.emplace_back(++state->asked, ended);
    if (!state->running) {
        state->running = true;
        // A task of its own: the first caller returns after its run, not after the ones that follow.
        TaskHandle::start([](std::stop_token, std::shared_ptr<State> state) { return runWhileAsked(state); },
                          state);
    }
    co_await *ended;
}

QCoro::Task<> CoalescedRuns::runWhileAsked(std::shared_ptr<State> state) {
    while (state->covered < state->asked) {
        // This run starts after every call made so far.
        const std::uint64_t covering = state->asked;
        co_await state->operation();
        state->covered = covering;
        std::erase_if(state->waiting, [&](const auto& caller) {
            if (caller.first > covering) {
                return false;
            }
            caller.second->resume();
            return true;
        });
    }
    state->running = false;
}

} // namespace quillmere
