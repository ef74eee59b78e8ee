/*
 * Checks a deadline service against the real clock: actions run in order of their deadlines,
 * cancelling stops a pending action, and cancelling a running one blocks until it has finished.
 * The actions run on another thread than the test's, so results pass through a mutex, atomics and
 * promises.
 */
#include "QuillmereCore/Clock.h"
#include "QuillmereSFTP/DeadlineService.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmere {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineService, RunsActionsInDeadlineOrderNotInScheduleOrder) {
    DeadlineService service;
    std::mutex mutex;
    std::vector<int> order;
    std::promise<void> done;
    const auto now = continuousTimeNow();
    service.schedule(now + 60ms, [&] {
        std::lock_guard lock(mutex);
        order.push_back(3);
        done.set_value();
    });
    service.schedule(now + 20ms, [&] {
        std::lock_guard lock(mutex);
        order.push_back(1);
    });
    service.schedule(now - 1s, [&] { // already passed: runs at once
        std::lock_guard lock(mutex);
        order.push_back(0);
    });
    service.schedule(now + 40ms, [&] {
        std::lock_guard lock(mutex);
        order.push_back(2);
    });
    // The promise is fulfilled by the 60 ms action, the last one due, so the other three should
    // have run by then; the 5 s is a ceiling in case of a hang.
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_GE(continuousTimeNow() - now, 60ms);
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(DeadlineService, ACancelledActionNeverRuns) {
    DeadlineService service;
    std::atomic<bool> ran{false};
    const auto token = service.schedule(continuousTimeNow() + 50ms, [&] { ran = true; });
    EXPECT_TRUE(service.cancel(token));
    // The second cancel finds nothing left to stop, so it reports false.
    EXPECT_FALSE(service.cancel(token));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(ran);
}

TEST(DeadlineService, CancelWaitsForAnActionThatIsRunning) {
    DeadlineService service;
    std::promise<void> started;
    std::atomic<bool> finished{false};
    const auto token = service.schedule(continuousTimeNow(), [&] {
        started.set_value();
        std::this_thread::sleep_for(100ms);
        finished = true;
    });
    // Without this wait the cancel could come before the action starts and simply remove it.
    started.get_future().wait();
    EXPECT_FALSE(service.cancel(token));
    EXPECT_TRUE(finished);
}

} // namespace
} // namespace quillmere
