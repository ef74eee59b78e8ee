#pragma once

#include <QCoro/QCoroTask>
#include <functional>
#include <memory>

namespace quillmere {

// Runs one main-thread operation on behalf of any number of callers, such as a refresh that must show each
// caller's change: a caller returns once a run that started after its call has ended, and the callers that
// ask while a run is under way share the one run that follows it. So a burst of requests costs two runs, not
// one each. Runs never overlap. Main thread.
class CoalescedRuns {
public:
    // The operation must not throw. It is kept until the last run has ended, also when this object goes
    // away first: what it reaches it holds by QPointer, and its callers still return.
    explicit CoalescedRuns(std::function<QCoro::Task<>()> operation);
    CoalescedRuns(const CoalescedRuns&) = delete;
    CoalescedRuns& operator=(const CoalescedRuns&) = delete;

    // Returns once a run that started after this call has ended.
    QCoro::Task<> run();

private:
    struct State;
    static QCoro::Task<> runWhileAsked(std::shared_ptr<State> state);

    const std::shared_ptr<State> state_;
};

} // namespace quillmere
