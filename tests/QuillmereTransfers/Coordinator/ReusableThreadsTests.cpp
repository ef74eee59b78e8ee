#include "QuillmereTransfers/Coordinator/ReusableThreads.h"
#include "TransferCoordinatorTestSupport.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <set>
#include <vector>

namespace quillmere::testing {
namespace {

using namespace std::chrono_literals;

TEST(ReusableThreads, TasksOneAfterAnotherShareOneThread) {
    ReusableThreads threads;
    std::set<std::thread::id> ran;
    for (int task = 0; task < 20; ++task) {
        std::promise<std::thread::id> done;
        threads.run([&] { done.set_value(std::this_thread::get_id()); });
        ran.insert(done.get_future().get());
        // The thread goes back to waiting once the task has returned.
        ASSERT_TRUE(eventually([&] { return threads.waitingCount() == 1; }));
    }
    EXPECT_EQ(ran.size(), 1u);
    EXPECT_EQ(threads.threadCount(), 1u);
    EXPECT_EQ(ran.count(std::this_thread::get_id()), 0u);
}

TEST(ReusableThreads, EveryTaskStartsAtOnceWhateverTheOthersDo) {
    ReusableThreads threads;
    constexpr int count = 6;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started = 0;
    for (int task = 0; task < count; ++task) {
        threads.run([&, released] {
            ++started;
            released.wait();
        });
    }
    // No task waits for another to end: each got a thread of its own.
    EXPECT_TRUE(eventually([&] { return started == count; }));
    EXPECT_EQ(threads.threadCount(), static_cast<std::size_t>(count));
    release.set_value();
    // A task run from within a task, once the others have ended, takes one of their threads.
    std::promise<void> nestedDone;
    ASSERT_TRUE(eventually([&] { return threads.waitingCount() == count; }));
    threads.run([&] { threads.run([&] { nestedDone.set_value(); }); });
    EXPECT_EQ(nestedDone.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return threads.waitingCount() == count; }));
    EXPECT_EQ(threads.threadCount(), static_cast<std::size_t>(count));
}

TEST(ReusableThreads, IdleThreadsEndAndTheDestructorWaitsForRunningTasks) {
    std::atomic<bool> finished = false;
    {
        ReusableThreads threads(50ms);
        threads.run([] {});
        threads.run([] {});
        EXPECT_TRUE(eventually([&] { return threads.threadCount() == 0; }));
        threads.run([] {}); // a new thread once the idle ones have gone
        std::promise<void> started;
        threads.run([&] {
            started.set_value();
            std::this_thread::sleep_for(100ms);
            finished = true;
        });
        started.get_future().wait();
    }
    EXPECT_TRUE(finished);
}

} // namespace
} // namespace quillmere::testing
