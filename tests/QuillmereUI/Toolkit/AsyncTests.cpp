/*
 * Runs the coroutine toolkit against real threads, a controllable pool and a controllable clock. A
 * QCoro task starts at once and runs to its first suspension, so a test creates the task, checks
 * what holds while it waits, then opens the gate and lets runToEnd or waitUntil carry it to its
 * end. Work crosses to other threads through onPool, std::thread or std::async, and its results
 * are checked back on the main thread. Gates, counters and result vectors are locals of the tests,
 * so a task that refers to them has to end before they go out of scope.
 */
#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereUI/Toolkit/Async.h"
#include "support/ui/FakeSleeper.h"
#include "support/ui/HeldPoolExecutor.h"
#include "support/ui/RunTask.h"

#include <QObject>
#include <QPointer>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::runPosted;
using testing::runToEnd;
using testing::waitUntil;

TEST(OnPool, RunsOffTheMainThreadAndContinuesOnIt) {
    auto task = []() -> QCoro::Task<std::pair<bool, bool>> {
        const bool workOnMain = co_await onPool([] { return isMainThread(); });
        co_return std::pair{workOnMain, isMainThread()};
    };
    const auto [workOnMain, continuedOnMain] = runToEnd(task());
    EXPECT_FALSE(workOnMain);
    EXPECT_TRUE(continuedOnMain);
}

// An exception thrown on the pool thread has to arrive at the co_await with its own type and
// value. The first half catches it by hand because it compares the value; for the cancellation the
// type is enough.
TEST(OnPool, RethrowsTheEngineErrorItself) {
    auto failing = []() -> QCoro::Task<int> {
        co_return co_await onPool([]() -> int { throw RemoteError::timedOut(); });
    };
    try {
        runToEnd(failing());
        FAIL() << "no error";
    } catch (const RemoteError& error) {
        EXPECT_EQ(error, RemoteError::timedOut());
    }
    auto cancelled = []() -> QCoro::Task<> {
        co_await onPool([] { throw CancellationError(); });
    };
    EXPECT_THROW(runToEnd(cancelled()), CancellationError);
}

// Two calls that block (a keyring prompt, a 30 s connection attempt) must not hold up a third, even where the
// machine has two cores.
TEST(OnPool, AThirdCallEndsWhileTwoBlock) {
    std::promise<void> unblock;
    std::shared_future<void> gate = unblock.get_future().share();
    std::atomic<int> blocked{0};
    auto blocking = [](std::shared_future<void> gate, std::atomic<int>* blocked) -> QCoro::Task<> {
        // Capturing by reference works because both names are coroutine parameters: they live in
        // the frame, which stays suspended here until the pool call has ended.
        co_await onPool([&] {
            ++*blocked;
            gate.wait();
        });
    };
    auto first = blocking(gate, &blocked);
    auto second = blocking(gate, &blocked);
    // Both pool calls must really be running before the third is made, otherwise it could end
    // simply by being first.
    ASSERT_TRUE(waitUntil([&] { return blocked == 2; }));

    auto third = []() -> QCoro::Task<int> {
        co_return co_await onPool([] { return 3; });
    };
    EXPECT_EQ(runToEnd(third()), 3);

    // Let go only after the third call has answered. Both tasks then run to their end while the
    // counter they point to still exists.
    unblock.set_value();
    runToEnd(std::move(first));
    runToEnd(std::move(second));
}

TEST(HeldPoolExecutor, ReleasesCallsInTheOrderTheTestChooses) {
    auto pool = std::make_shared<testing::HeldPoolExecutor>();
    ScopedPoolExecutor seam(pool);
    std::vector<std::string> ended;
    auto call = [](std::string name, std::vector<std::string>* ended) -> QCoro::Task<> {
        const std::string value = co_await onPool([&] { return name; });
        ended->push_back(value);
    };
    auto first = call("first", &ended);
    auto second = call("second", &ended);
    // The release indexes below mean nothing until both calls are held, 0 for the first and 1 for
    // the second.
    ASSERT_TRUE(pool->waitForHeld(2));

    pool->release(1);
    runToEnd(std::move(second));
    EXPECT_EQ(ended, std::vector<std::string>{"second"});
    // Index 0 still names the first call after the second has been released.
    pool->release(0);
    runToEnd(std::move(first));
    EXPECT_EQ(ended, (std::vector<std::string>{"second", "first"}));
}

TEST(Continuation, TheFirstResumeWinsAndTheWaiterContinuesFromTheEventLoop) {
    auto continuation = std::make_shared<Continuation<int>>();
    std::optional<int> received;
    auto waiter = [](std::shared_ptr<Continuation<int>> continuation,
                     std::optional<int>* received) -> QCoro::Task<> {
        *received = co_await *continuation;
    };
    auto task = waiter(continuation, &received);

    // The waiter is already suspended, yet resume() does not run it in place: the optional stays
    // empty until runToEnd turns the event loop. The 2 comes while 1 is still undelivered and must
    // not replace it.
    continuation->resume(1);
    continuation->resume(2);
    EXPECT_FALSE(received) << "the resumer finishes first";
    runToEnd(std::move(task));
    EXPECT_EQ(received, 1);
}

TEST(TaskHandle, CancelReachesTheBodyThroughItsStopToken) {
    auto wake = std::make_shared<Continuation<>>();
    std::vector<std::string> seen;
    const TaskHandle handle = TaskHandle::start(
        // A capturing body: start() keeps the lambda, so the capture is still there after the co_await.
        [wake, label = std::string("body"), &seen](std::stop_token stop) -> QCoro::Task<> {
            // A stop callback runs inside the call that requests the stop, so "handler" is
            // recorded during cancel(), before the body itself moves again.
            std::stop_callback handler(stop, [&seen] { seen.push_back("handler"); });
            co_await *wake;
            seen.push_back(label + (stop.stop_requested() ? " saw the stop" : " ran on"));
        });
    EXPECT_FALSE(handle.isFinished());

    // Cancelling requests a stop but does not end the body, which is still suspended on the wake
    // continuation. It has to be resumed before finished() can complete.
    handle.cancel();
    EXPECT_TRUE(handle.isCancelled());
    wake->resume();
    runToEnd(handle.finished());
    EXPECT_TRUE(handle.isFinished());
    EXPECT_EQ(seen, (std::vector<std::string>{"handler", "body saw the stop"}));
}

// The result tells the two ends apart: true when the time has passed, false when the stop cut the
// sleep short. The one-hour sleeps could not pass within a test, so their end must come from the
// stop.
TEST(Sleeper, EndsAfterItsTimeOrAtItsStop) {
    const auto sleeper = Sleeper::system();
    EXPECT_TRUE(runToEnd(sleeper->sleep(20ms, {})));

    std::stop_source stop;
    auto longSleep = sleeper->sleep(std::chrono::hours(1), stop.get_token());
    std::thread stopper([&] { stop.request_stop(); });
    EXPECT_FALSE(runToEnd(std::move(longSleep)));
    stopper.join();
    EXPECT_FALSE(runToEnd(sleeper->sleep(std::chrono::hours(1), stop.get_token()))) << "already stopped";
}

// What the application's last destructors stop after its event loop has ended: a sleep stopped on the main
// thread, one stopped from another thread, and a task whose pool call is still running. Each must end (and
// free its frame) before the application object goes.
TEST(RemainingMainThreadWork, EndsTheTasksStoppedAfterTheEventLoop) {
    const auto sleeper = Sleeper::system();
    const auto sleepFor = [](std::stop_token stop, std::shared_ptr<Sleeper> sleeper) -> QCoro::Task<> {
        co_await sleeper->sleep(std::chrono::hours(1), stop);
    };
    const TaskHandle stoppedHere = TaskHandle::start(sleepFor, sleeper);
    const TaskHandle stoppedElsewhere = TaskHandle::start(sleepFor, sleeper);
    std::promise<void> unblock;
    const TaskHandle pooled = TaskHandle::start(
        [](std::stop_token, std::shared_future<void> gate) -> QCoro::Task<> {
            co_await onPool([&] { gate.wait(); });
        },
        unblock.get_future().share());

    stoppedHere.cancel();
    // Joining at once means the stop has been requested before the remaining work runs, while the
    // request itself still came from another thread.
    std::thread([&] { stoppedElsewhere.cancel(); }).join();
    // Released from the main thread while the remaining work runs, so the pool call is still running then.
    postToMain([&unblock] { unblock.set_value(); });
    // No stop is requested for the pooled task; it ends because the posted call opens its gate
    // during this run.
    runRemainingMainThreadWork(testing::taskTimeLimit);
    EXPECT_TRUE(stoppedHere.isFinished());
    EXPECT_TRUE(stoppedElsewhere.isFinished());
    EXPECT_TRUE(pooled.isFinished());
}

TEST(FakeSleeper, WakesOnlyTheSleepsThatTheClockReached) {
    auto clock = std::make_shared<ManualClock>();
    testing::FakeSleeper sleeper(clock);
    std::stop_source stop;
    auto short_ = sleeper.sleep(500ms, {});
    auto long_ = sleeper.sleep(2s, {});
    auto stopped = sleeper.sleep(2s, stop.get_token());
    // Each sleep is registered as soon as it is called, before anything awaits it.
    EXPECT_EQ(sleeper.sleeping(), 3u);

    sleeper.advance(500ms);
    EXPECT_TRUE(runToEnd(std::move(short_)));
    EXPECT_FALSE(long_.isReady());
    stop.request_stop();
    EXPECT_FALSE(runToEnd(std::move(stopped)));
    // 500 ms + 1500 ms reaches exactly the 2 s of the long sleep, so a deadline equal to the
    // clock's time counts as reached.
    sleeper.advance(1500ms);
    EXPECT_TRUE(runToEnd(std::move(long_)));
    EXPECT_EQ(sleeper.sleeping(), 0u);
    // The record keeps the durations in the order asked, including those of sleeps that have ended
    // or were stopped.
    EXPECT_EQ(sleeper.requested(), (std::vector<std::chrono::nanoseconds>{500ms, 2s, 2s}));
}

// A main-thread object that answers an engine thread's question only when told to.
class Answerer : public QObject {
public:
    // A question still open ends with this object, as the application's own answerers do.
    ~Answerer() override { reply->resume(0); }

    QCoro::Task<int> ask(std::stop_token stop, int question) {
        asked = true;
        // The stop may come after this object is gone (its end answers "gone", which stops the body).
        std::stop_callback onStop(stop, [self = QPointer(this)] {
            postToMain([self] {
                if (self) {
                    self->sawStop = true;
                }
            });
        });
        // A copy in the frame keeps the continuation alive if this object is destroyed during the
        // wait. After the co_await the body uses its locals and parameter, not the object's
        // members.
        const auto waiting = reply;
        const int answer = co_await *waiting;
        co_return answer + question;
    }
    std::shared_ptr<Continuation<int>> reply = std::make_shared<Continuation<int>>();
    bool asked = false;
    bool sawStop = false;
};

// Asks the question 40 from a thread of its own. The future from std::async blocks in its
// destructor until that thread ends, so a test has to bring the wait to an end before this goes.
struct EngineThread {
    std::future<std::optional<int>> answer;
    std::stop_source stop;

    EngineThread(std::weak_ptr<MainAnchor<Answerer>> anchor) {
        answer = std::async(std::launch::async, [anchor, token = stop.get_token()] {
            return waitForMain<int>(
                token, anchor,
                [](Answerer& answerer, std::stop_token stop, int question) {
                    return answerer.ask(stop, question);
                },
                40);
        });
    }
    // Polls without taking the result, which get() can hand out once.
    bool ended() const { return answer.wait_for(0s) == std::future_status::ready; }
};

TEST(WaitForMain, AnEngineThreadGetsTheMainThreadsAnswer) {
    Answerer answerer;
    auto anchor = std::make_shared<MainAnchor<Answerer>>(&answerer);
    EngineThread engine(anchor);
    ASSERT_TRUE(waitUntil([&] { return answerer.asked; }));
    // The body adds the question to the reply: 2 + 40 = 42.
    answerer.reply->resume(2);
    ASSERT_TRUE(waitUntil([&] { return engine.ended(); }));
    EXPECT_EQ(engine.answer.get(), 42);
}

TEST(WaitForMain, AStopAnswersNothingAtOnceAndReachesTheBody) {
    Answerer answerer;
    auto anchor = std::make_shared<MainAnchor<Answerer>>(&answerer);
    EngineThread engine(anchor);
    ASSERT_TRUE(waitUntil([&] { return answerer.asked; }));
    engine.stop.request_stop();
    ASSERT_TRUE(waitUntil([&] { return engine.ended(); }));
    EXPECT_EQ(engine.answer.get(), std::nullopt);
    // The engine's answer does not wait for the body, and the flag is set by a posted call, so it
    // may arrive later.
    EXPECT_TRUE(waitUntil([&] { return answerer.sawStop; }));
    // The body is still suspended on its reply. Resuming it and running what that posts lets it
    // finish while the answerer exists.
    answerer.reply->resume(0);
    runPosted();
}

TEST(WaitForMain, AnOwnerThatIsGoneAnswersNothing) {
    std::weak_ptr<MainAnchor<Answerer>> expired;
    {
        Answerer answerer;
        // Nothing but the weak pointer refers to the new anchor, so it has expired by the end of
        // this statement.
        expired = std::make_shared<MainAnchor<Answerer>>(&answerer);
    }
    EngineThread before(expired);
    // get() blocks the main thread without turning its event loop, so the answer has to come
    // without any help from there.
    EXPECT_EQ(before.answer.get(), std::nullopt);

    auto answerer = std::make_unique<Answerer>();
    auto anchor = std::make_shared<MainAnchor<Answerer>>(answerer.get());
    EngineThread during(anchor);
    ASSERT_TRUE(waitUntil([&] { return answerer->asked; }));
    // The destructor replies 0, which would make 0 + 40 = 40, but the engine must get nothing. The
    // anchor is still held here, so it is the object's end that counts, not an expired weak
    // pointer.
    answerer.reset(); // while the body waits for its reply
    ASSERT_TRUE(waitUntil([&] { return during.ended(); }));
    EXPECT_EQ(during.answer.get(), std::nullopt);
}

} // namespace
} // namespace quillmere
