#include "QuillmereUI/Toolkit/Async.h"
#include "QuillmereUI/Toolkit/CoalescedRuns.h"
#include "support/ui/RunTask.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace quillmere {
namespace {

using testing::waitUntil;

// An operation whose every run waits until the test ends it.
struct HeldRuns {
    std::vector<std::shared_ptr<Continuation<>>> runs; // one per run started, in order

    std::function<QCoro::Task<>()> operation() {
        return [this] {
            auto gate = std::make_shared<Continuation<>>();
            runs.push_back(gate);
            return waitFor(gate);
        };
    }
    static QCoro::Task<> waitFor(std::shared_ptr<Continuation<>> gate) { co_await *gate; }
};

// Runs `task` on its own; the flag says when it has ended.
std::shared_ptr<bool> launch(QCoro::Task<> task) {
    auto ended = std::make_shared<bool>(false);
    [](QCoro::Task<> task, std::shared_ptr<bool> ended) -> QCoro::Task<> {
        co_await task;
        *ended = true;
    }(std::move(task), ended);
    return ended;
}

TEST(CoalescedRuns, CallersThatAskDuringARunShareTheOneAfterIt) {
    HeldRuns held;
    CoalescedRuns runs(held.operation());

    const auto first = launch(runs.run());
    ASSERT_EQ(held.runs.size(), 1u) << "the first call starts a run at once";
    const auto second = launch(runs.run());
    const auto third = launch(runs.run());
    EXPECT_EQ(held.runs.size(), 1u) << "runs never overlap";

    held.runs[0]->resume();
    ASSERT_TRUE(waitUntil([&] { return *first; }));
    // The run that ended may have begun before the later calls' changes: they wait for the next one.
    EXPECT_FALSE(*second);
    EXPECT_FALSE(*third);
    ASSERT_EQ(held.runs.size(), 2u);

    held.runs[1]->resume();
    ASSERT_TRUE(waitUntil([&] { return *second && *third; }));
    EXPECT_EQ(held.runs.size(), 2u) << "no run once nobody waits";

    // Once the runs have ended, a call starts one of its own at once.
    const auto fourth = launch(runs.run());
    ASSERT_EQ(held.runs.size(), 3u);
    held.runs[2]->resume();
    ASSERT_TRUE(waitUntil([&] { return *fourth; }));
    EXPECT_EQ(held.runs.size(), 3u);
}

TEST(CoalescedRuns, CallersStillReturnWhenTheOwnerGoesAwayDuringARun) {
    HeldRuns held;
    auto runs = std::make_unique<CoalescedRuns>(held.operation());
    const auto first = launch(runs->run());
    const auto second = launch(runs->run());
    runs.reset();

    held.runs[0]->resume();
    ASSERT_TRUE(waitUntil([&] { return *first; }));
    ASSERT_EQ(held.runs.size(), 2u) << "the caller who asked during the run still gets one after it";
    held.runs[1]->resume();
    EXPECT_TRUE(waitUntil([&] { return *second; }));
}

} // namespace
} // namespace quillmere
