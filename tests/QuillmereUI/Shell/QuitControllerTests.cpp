/*
 * Checks that a quit runs one shut-down and ends the process once, as finished or as forced,
 * whichever comes first, and that SIGTERM and SIGINT lead into the same path. QuitFixture holds
 * the shut-down at a gate and runs on a manual clock, so the test decides when the shut-down ends
 * and when the limit passes. After requestQuit() the controller sleeps for its limit, and the test
 * then advances the sleeper or opens the gate. The exits are recorded with the time passed instead
 * of ending the test process.
 */
#include "QuillmereUI/Shell/QuitController.h"
#include "QuillmereUI/Shell/TerminationSignals.h"
#include "support/LogRecorder.h"
#include "support/ui/FakeSleeper.h"
#include "support/ui/RunTask.h"

#include <QSignalSpy>
#include <csignal>
#include <gtest/gtest.h>
#include <optional>

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::LogRecorder;
using testing::runPosted;
using testing::waitUntil;

// A shut-down that ends when the test opens its gate, and an exit seam that records when the process would
// have ended and how.
struct QuitFixture {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<testing::FakeSleeper> sleeper = std::make_shared<testing::FakeSleeper>(clock);
    std::shared_ptr<LogRecorder> log = LogRecorder::make();
    std::shared_ptr<Continuation<>> gate = std::make_shared<Continuation<>>();
    int shutdowns = 0;
    std::vector<std::pair<std::string, std::chrono::nanoseconds>> exits;
    std::chrono::nanoseconds startedAt = clock->continuousNow();

    // Declared after all that its callbacks use, so it is destroyed before them.
    QuitController controller{
        [this]() -> QCoro::Task<> {
            ++shutdowns;
            // The coroutine keeps its own reference, so the gate outlives the suspension even if
            // the fixture's member goes first.
            const auto held = gate;
            co_await *held;
        },
        sleeper,
        QuitController::Exit{[this] { exits.emplace_back("finished", clock->continuousNow() - startedAt); },
                             [this] {
                                 exits.emplace_back("forced", clock->continuousNow() - startedAt);
                             }},
        nullptr, log->logger("app")};

    // A shut-down left hanging ends with the process, which the forced exit stands for here: it must not
    // stay suspended once the test is over.
    ~QuitFixture() { gate->resume(); }
};

TEST(QuitController, EndsOnceWhicheverComesFirstOfTheShutdownAndTheLimit) {
    struct Case {
        const char* name;
        // Empty means that the shut-down never ends by itself.
        std::optional<std::chrono::seconds> shutdownEndsAt;
        int requests;
        std::string ending;
        std::chrono::seconds endedAt;
    };
    // The limit falls at 4 s. In the third case the fourth step of the loop forces the exit, and
    // the gate opened in the fifth must add no second one.
    const Case cases[] = {
        {"shut-down done at 1 s", 1s, 1, "finished", 1s},
        {"shut-down hangs", std::nullopt, 1, "forced", 4s},
        {"shut-down ends after the limit", 5s, 1, "forced", 4s},
        {"three requests", 1s, 3, "finished", 1s},
        {"three requests, hanging", std::nullopt, 3, "forced", 4s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuitFixture fixture;
        QSignalSpy started(&fixture.controller, &QuitController::quitStarted);
        for (int request = 0; request < c.requests; ++request) {
            fixture.controller.requestQuit();
            // Lets each request take effect before the next, so the later ones meet a quit already
            // under way.
            runPosted();
        }
        // The limit's sleep must have begun before the clock moves; otherwise its deadline would
        // be counted from a later time and endedAt would be off.
        ASSERT_TRUE(waitUntil([&] { return fixture.sleeper->sleeping() == 1; }));
        for (auto now = 1s; now <= 6s; now += 1s) {
            fixture.sleeper->advance(1s);
            // The clock has already moved, so a shut-down ending at 1 s is recorded at 1 s. An
            // empty shutdownEndsAt equals no time, and the gate stays shut.
            if (c.shutdownEndsAt == now) {
                fixture.gate->resume();
            }
            runPosted();
            // At 2 s this comes after the exit in the cases that finish at 1 s, and during the
            // shut-down in the others.
            if (now == 2s) {
                fixture.controller.requestQuit(); // a late request adds nothing either
            }
        }
        runPosted();

        EXPECT_EQ(fixture.shutdowns, 1);
        EXPECT_EQ(started.count(), 1);
        // One entry, however many requests were made: a repeated request must not start the limit
        // anew.
        EXPECT_EQ(fixture.sleeper->requested(),
                  std::vector<std::chrono::nanoseconds>{QuitController::timeLimit});
        ASSERT_EQ(fixture.exits.size(), 1u);
        EXPECT_EQ(fixture.exits[0].first, c.ending);
        EXPECT_EQ(fixture.exits[0].second, c.endedAt);
        // The limit's sleep is cancelled once the shut-down has answered.
        EXPECT_EQ(fixture.sleeper->sleeping(), 0u);
        EXPECT_TRUE(fixture.controller.hasEnded());
        EXPECT_EQ(fixture.log->messages(LogLevel::warning, "Shutdown did not finish").size(),
                  c.ending == "forced" ? 1u : 0u);
    }
}

TEST(QuitController, AShutdownThatReturnsAtOnceEndsWithoutALimit) {
    QuitFixture fixture;
    // Opened before anyone waits, so the shut-down passes straight through and ends at 0 s.
    fixture.gate->resume();
    fixture.controller.requestQuit();
    ASSERT_TRUE(waitUntil([&] { return !fixture.exits.empty(); }));
    runPosted();
    EXPECT_EQ(fixture.exits,
              (std::vector<std::pair<std::string, std::chrono::nanoseconds>>{{"finished", 0s}}));
    EXPECT_EQ(fixture.sleeper->sleeping(), 0u);
}

TEST(QuitController, AShutdownThatThrowsStillEndsTheProcess) {
    auto clock = std::make_shared<ManualClock>();
    auto sleeper = std::make_shared<testing::FakeSleeper>(clock);
    const auto log = LogRecorder::make();
    int finished = 0;
    QuitController controller(
        []() -> QCoro::Task<> {
            throw std::runtime_error("disk gone");
            // Never reached, but it makes the lambda a coroutine: the exception is kept in the
            // task and appears where the task is awaited, not at the call.
            co_return;
        },
        sleeper,
        QuitController::Exit{[&] { ++finished; },
                             [] {
                                 FAIL();
                             }},
        nullptr, log->logger("app"));
    controller.requestQuit();
    // A shut-down that fails has still ended, so it takes the finished exit, not the forced one,
    // and without the clock moving.
    ASSERT_TRUE(waitUntil([&] { return finished == 1; }));
    EXPECT_EQ(log->messages(LogLevel::error, "Shutdown failed").size(), 1u);
}

// The signals really arrive at this process: each goes through the handler, the socket pair and the event
// loop, and every one of them reaches the one quit path, which starts one shut-down.
TEST(TerminationSignals, SIGTERMAndSIGINTReachTheQuitPathWhichShutsDownOnce) {
    QuitFixture fixture;
    TerminationSignals signals;
    QSignalSpy received(&signals, &TerminationSignals::received);
    QObject::connect(&signals, &TerminationSignals::received, &fixture.controller,
                     &QuitController::requestQuit);

    // raise returns only after the handler has run, so the order of the two signals is fixed. The
    // Qt signal follows later, from the event loop.
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(::raise(SIGINT), 0);
    ASSERT_TRUE(waitUntil([&] { return received.count() == 2; }));
    EXPECT_EQ(received.at(0).at(0).toInt(), SIGTERM);
    EXPECT_EQ(received.at(1).at(0).toInt(), SIGINT);
    // The gate is still shut, so the second signal reached a quit in progress and started nothing
    // new.
    EXPECT_EQ(fixture.shutdowns, 1);
    fixture.gate->resume();
    ASSERT_TRUE(waitUntil([&] { return fixture.exits.size() == 1; }));
}

TEST(TerminationSignals, PutsBackThePreviousHandlersAndAllowsOneInstanceAtATime) {
    struct sigaction before {};
    // With a null new action, sigaction only reads the current handler.
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
    {
        TerminationSignals signals;
        EXPECT_THROW(TerminationSignals second, std::logic_error);
        // Read after the refused second instance, so it also shows that the refusal left the first
        // one's handler in place.
        struct sigaction during {};
        ASSERT_EQ(::sigaction(SIGTERM, nullptr, &during), 0);
        EXPECT_NE(during.sa_handler, before.sa_handler);
    }
    struct sigaction after {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    TerminationSignals again; // the one slot is free again
}

} // namespace
} // namespace quillmere
