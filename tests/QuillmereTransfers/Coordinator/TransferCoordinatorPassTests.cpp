#include "QuillmereCore/RemoteError.h"
#include "TransferCoordinatorTestSupport.h"

#include <atomic>

namespace quillmere::testing {
namespace {

using namespace std::chrono_literals;

// The pulse's own rhythm never comes round again in these tests, and the manual clock never moves: every
// pass after the first one is a pass on demand.
constexpr std::chrono::hours noRhythm{1};

// Counts the passes that ended.
struct PassCounter {
    std::atomic<int> passes = 0;

    explicit PassCounter(CoordinatorFixture& f) {
        f.passHook = [this] {
            ++passes;
        };
    }
    bool reached(int count) const {
        return eventually([&] { return passes.load() >= count; });
    }
};

TEST(TransferCoordinatorPassTest, EachEndingAttemptStartsTheNextJobAndTheLastOneAnnouncesTheSet) {
    CoordinatorFixture f(1, noRhythm);
    const auto start = f.clock->continuousNow();
    std::vector<TransferJob> jobs;
    for (int index = 0; index < 10; ++index) {
        jobs.push_back(f.enqueue("file" + std::to_string(index) + ".bin"));
    }
    f.coordinator->start(false);
    for (const TransferJob& job : jobs) {
        ASSERT_TRUE(f.worker->waitRunning(job.id)) << job.remotePath;
        EXPECT_EQ(f.worker->runningCount(), 1u);
        f.worker->succeed(job.id);
    }

    const auto finished = f.coordinator->finished().take(30s);
    ASSERT_TRUE(finished);
    ASSERT_EQ(finished->completed.size(), jobs.size());
    for (std::size_t index = 0; index < jobs.size(); ++index) {
        EXPECT_EQ(finished->completed[index].id, jobs[index].id);
    }
    EXPECT_EQ(f.clock->continuousNow(), start);
}

TEST(TransferCoordinatorPassTest, WhatMakesAJobStartableAsksForAPass) {
    struct Case {
        const char* name;
        // Leaves a job that no pass may start yet, and returns it.
        std::function<TransferJob(CoordinatorFixture&)> setUp;
        std::function<void(CoordinatorFixture&, const TransferJob&)> trigger;
    };
    const auto running = [](CoordinatorFixture& f, const std::string& name) {
        const TransferJob job = f.enqueue(name);
        f.tickAndWait({job.id});
        return job;
    };
    const auto failed = [&](CoordinatorFixture& f, const RemoteError& error) {
        const TransferJob job = running(f, "a.bin");
        f.worker->fail(job.id, std::make_exception_ptr(error));
        f.waitIdle();
        return job;
    };
    const std::vector<Case> cases{
        {"enqueue", [](CoordinatorFixture& f) { return f.request("a.bin"); },
         [](CoordinatorFixture& f, const TransferJob& job) {
             f.coordinator->enqueue({job});
         }},
        {"resume",
         [](CoordinatorFixture& f) {
             const TransferJob job = f.enqueue("a.bin");
             f.coordinator->pause(job.id);
             return job;
         },
         [](CoordinatorFixture& f, const TransferJob& job) {
             f.coordinator->resume(job.id);
         }},
        {"restart", [&](CoordinatorFixture& f) { return failed(f, RemoteError::permissionDenied()); },
         [](CoordinatorFixture& f, const TransferJob& job) {
             f.coordinator->restart(job.id);
         }},
        {"network change", [&](CoordinatorFixture& f) { return failed(f, RemoteError::disconnected()); },
         [](CoordinatorFixture& f, const TransferJob&) {
             f.coordinator->networkChanged();
         }},
        {"limit rises",
         [&](CoordinatorFixture& f) {
             running(f, "first.bin");
             return f.enqueue("a.bin");
         },
         [](CoordinatorFixture& f, const TransferJob&) {
             f.queue->setConcurrencyLimit(2, f.instance.id);
         }},
        {"attempt ends",
         [&](CoordinatorFixture& f) {
             running(f, "first.bin");
             return f.enqueue("a.bin");
         },
         [](CoordinatorFixture& f, const TransferJob&) {
             f.worker->succeed(f.queue->snapshot().jobs.front().id);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinatorFixture f(1, noRhythm);
        const TransferJob job = c.setUp(f);
        PassCounter counter(f);
        const int startsBefore = f.worker->starts(job.id);
        f.coordinator->start(false);
        ASSERT_TRUE(counter.reached(1));
        ASSERT_FALSE(f.has(job.id) && f.stateOf(job.id).is(TransferState::Case::transferring))
            << "the first pass could start the job";
        c.trigger(f, job);
        EXPECT_TRUE(eventually([&] { return f.worker->starts(job.id) > startsBefore; }));
    }
}

TEST(TransferCoordinatorPassTest, RequestsDuringAPassMakeExactlyOneMorePass) {
    CoordinatorFixture f(3, noRhythm);
    PassCounter counter(f);
    const TransferJob first = f.enqueue("a.bin");
    const TransferJob second = f.request("b.bin");
    const TransferJob third = f.request("c.bin");
    f.claimedHook = [&](const TransferAttempt& attempt) {
        if (attempt.job.id == first.id) {
            f.coordinator->enqueue({second});
            f.coordinator->enqueue({third});
        }
    };
    f.coordinator->start(false);
    ASSERT_TRUE(f.worker->waitRunning(second.id));
    ASSERT_TRUE(f.worker->waitRunning(third.id));
    ASSERT_TRUE(counter.reached(2));
    // Nothing asked for a third pass; it would follow at once if one were owed.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(counter.passes.load(), 2);
}

// A job can be claimed, run and completed before the pass that started it reads which jobs are
// outstanding; it still belongs to the finished set.
// The fixture's coordinator, remade to run each attempt on the thread that starts it: an attempt, and those
// its completion starts, end inside the pass that started it.
void runAttemptsInline(CoordinatorFixture& f) {
    TransferCoordinatorSettings settings;
    settings.clock = f.clock;
    settings.keepAwake = f.keepAwake;
    settings.startThread = [](std::function<void()> body) {
        body();
    };
    f.coordinator = std::make_unique<TransferCoordinator>(f.queue, f.worker, settings);
}

TEST(TransferCoordinatorPassTest, AJobThatEndsWithinThePassThatStartedItIsAnnounced) {
    CoordinatorFixture f;
    runAttemptsInline(f);
    const TransferJob job = f.request("a.bin");
    f.worker->succeed(job.id);
    f.coordinator->enqueue({job});

    f.coordinator->tick();
    ASSERT_TRUE(f.stateOf(job.id).is(TransferState::Case::completed));
    f.coordinator->tick();
    const auto finished = f.coordinator->finished().tryTake();
    ASSERT_TRUE(finished);
    ASSERT_EQ(finished->completed.size(), 1u);
    EXPECT_EQ(finished->completed[0].id, job.id);
}

// The slot a completion frees goes to the next due job at once, in the completion's own save, without
// waiting for a pass; jobs so claimed belong to the finished set like those a pass claims.
TEST(TransferCoordinatorPassTest, ACompletionStartsTheNextJobWithoutAPassAndItIsAnnounced) {
    CoordinatorFixture f;
    runAttemptsInline(f);
    std::vector<TransferJob> jobs;
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
        jobs.push_back(f.request(name));
        f.worker->succeed(jobs.back().id);
    }
    f.coordinator->enqueue(jobs);
    const int savesBefore = f.store->saveCount();

    f.coordinator->tick();
    for (const TransferJob& job : jobs) {
        ASSERT_TRUE(f.stateOf(job.id).is(TransferState::Case::completed)) << job.remotePath;
        EXPECT_EQ(f.worker->starts(job.id), 1);
    }
    // One claim, then three completions that each carry the next claim.
    EXPECT_EQ(f.store->saveCount() - savesBefore, 4);
    f.coordinator->tick();
    const auto finished = f.coordinator->finished().tryTake();
    ASSERT_TRUE(finished);
    std::vector<UUID> announced;
    for (const TransferJob& job : finished->completed) {
        announced.push_back(job.id);
    }
    EXPECT_EQ(announced, (std::vector<UUID>{jobs[0].id, jobs[1].id, jobs[2].id}));
}

} // namespace
} // namespace quillmere::testing
