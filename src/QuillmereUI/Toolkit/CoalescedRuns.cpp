#include "QuillmereUI/Toolkit/CoalescedRuns.h"

#include "QuillmereCore/SharedRuns.h"
#include "QuillmereUI/Toolkit/Async.h"

#include <utility>
#include <vector>

namespace quillmere {

struct CoalescedRuns::State {
    std::function<QCoro::Task<>()> operation;
    SharedRuns runs;      // a ticket per call
    bool running = false; // a task runs the operation while it is owed
    // The callers still waiting, with their tickets, in the order they asked.
    std::vector<std::pair<SharedRuns::Ticket, std::shared_ptr<Continuation<>>>> waiting;
};

CoalescedRuns::CoalescedRuns(std::function<QCoro::Task<>()> operation) : state_(std::make_shared<State>()) {
    state_->operation = std::move(operation);
}

QCoro::Task<> CoalescedRuns::run() {
    const std::shared_ptr<State> state = state_;
    auto ended = std::make_shared<Continuation<>>();
    state->waiting.emplace_back(state->runs.ask(), ended);
    if (!state->running) {
        state->running = true;
        // A task of its own: the first caller returns after its run, not after the ones that follow.
        TaskHandle::start([](std::stop_token, std::shared_ptr<State> state) { return runWhileAsked(state); },
                          state);
    }
    co_await *ended;
}

QCoro::Task<> CoalescedRuns::runWhileAsked(std::shared_ptr<State> state) {
    while (const std::optional<SharedRuns::Ticket> covering = state->runs.start()) {
        co_await state->operation();
        state->runs.succeeded(*covering);
        std::erase_if(state->waiting, [&](const auto& caller) {
            if (caller.first > *covering) {
                return false;
            }
            caller.second->resume();
            return true;
        });
    }
    state->running = false;
}

} // namespace quillmere
