/*
 * Checks how a model starts, how it reacts to wake and network changes, and how it announces
 * finished transfers. Starts are judged by the network monitor's start count and the coordinator's
 * log line, with a held pool executor used to let a second start or a shutdown cut in partway.
 * Timing is driven by a fake sleeper that the test moves by hand once the expected tasks are
 * asleep. Much of the evidence is read from log records, so their categories and opening words
 * matter to these tests.
 */
#include "ModelFixture.h"
#include "QuillmereCore/DurableFile.h"

#include <chrono>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace std::chrono_literals;

// Records of `category` whose message begins with `prefix`, at any level.
std::vector<std::string> messagesOf(const testing::LogRecorder& log, std::string_view category,
                                    std::string_view prefix) {
    std::vector<std::string> found;
    for (const auto& record : log.records()) {
        if (record.category == category && record.message.starts_with(prefix)) {
            found.push_back(record.message);
        }
    }
    return found;
}

// Zero means that the coordinator did not get as far as starting, and two would mean that a
// repeated start went through.
std::size_t coordinatorStarts(const testing::LogRecorder& log) {
    return messagesOf(log, "transfers", "Transfer coordinator started").size();
}

TEST(QuillmereModelStart, RunsOnceAndNeverAfterAFailedStartDuringAStartOrAfterShutDown) {
    {
        SCOPED_TRACE("first and second start");
        ModelWithQueue m;
        runToEnd(m.model->start());
        EXPECT_TRUE(m.model->hasStarted());
        EXPECT_FALSE(m.model->isStarting());
        EXPECT_EQ(m.fakes.network->starts(), 1);
        EXPECT_EQ(coordinatorStarts(*m.fakes.log), 1u);
        // The refresh loop may already be inside its next refresh; what started is published in the end.
        EXPECT_TRUE(
            waitUntil([&] { return m.model->refreshGeneration() == m.model->publishedGeneration(); }));
        // Starting again has to return without effect, which the unchanged counts below confirm.
        runToEnd(m.model->start());
        EXPECT_EQ(m.fakes.network->starts(), 1);
        EXPECT_EQ(coordinatorStarts(*m.fakes.log), 1u);
    }
    {
        SCOPED_TRACE("a start during a start");
        ModelWithQueue m;
        auto pool = std::make_shared<HeldPoolExecutor>();
        ScopedPoolExecutor seam(pool);
        const auto first = launch(m.model->start());
        ASSERT_TRUE(pool->waitForHeld(1));
        EXPECT_TRUE(m.model->isStarting());
        // The second start has to finish while the first is still parked, so it cannot be waiting
        // for it. The held count staying at 1 shows that it gave the pool no work of its own.
        runToEnd(m.model->start());
        EXPECT_EQ(pool->held(), 1u);
        ASSERT_TRUE(testing::releaseUntil(*pool, [&] { return *first; }));
        EXPECT_EQ(m.fakes.network->starts(), 1);
        EXPECT_EQ(coordinatorStarts(*m.fakes.log), 1u);
    }
    {
        SCOPED_TRACE("failed start");
        testing::ModelTestServices fakes;
        // A lone brace is incomplete JSON, so the saved queue cannot be read. The file must be in
        // place before the model is constructed, because the startup error is already set at that
        // point.
        writeFileAtomically(fakes.dataFolder() / "transfers.json", "{");
        QuillmereModel model(fakes.services());
        ASSERT_TRUE(model.startupError());
        runToEnd(model.start());
        EXPECT_FALSE(model.hasStarted());
        EXPECT_FALSE(model.isStarting());
        EXPECT_EQ(fakes.network->starts(), 0);
        // Generation 0 shows that not even a first refresh was begun.
        EXPECT_EQ(model.refreshGeneration(), 0);
    }
    {
        SCOPED_TRACE("after shutdown");
        ModelWithQueue m;
        // The model is shut down without having been started, and that alone must be enough to
        // rule out a later start.
        runToEnd(m.model->shutdown());
        runToEnd(m.model->start());
        EXPECT_FALSE(m.model->hasStarted());
        EXPECT_EQ(m.fakes.network->starts(), 0);
        EXPECT_EQ(coordinatorStarts(*m.fakes.log), 0u);
    }
}

// Start is suspended in the pool when shutdown arrives and runs to completion first. When start
// resumes, it must notice the shutdown and go no further, or the coordinator would be running in a
// model that has already stopped.
TEST(QuillmereModelStart, AShutDownWhileTheSynchronisationStartsLeavesTheCoordinatorStopped) {
    const ConnectionInstance instance = testing::makeInstance();
    const TransferJob job = testing::makeJob(instance.id);
    ModelWithQueue m(queueOf({instance}, {job}));
    auto pool = std::make_shared<HeldPoolExecutor>();
    ScopedPoolExecutor seam(pool);

    const auto started = launch(m.model->start());
    ASSERT_TRUE(pool->waitForHeld(1)); // starting the synchronisation
    const auto stopped = launch(m.model->shutdown());
    ASSERT_TRUE(pool->waitForHeld(2)); // the coordinator's shutdown
    // Index 1 is the later item, so the coordinator's shutdown runs ahead of the synchronisation
    // that was queued before it.
    pool->release(1);
    // Checked straight after the release with no waiting, so the released work must have logged
    // its line by the time release returns.
    ASSERT_FALSE(messagesOf(*m.fakes.log, "transfers", "Stopping transfer coordinator").empty());
    pool->release(0); // the synchronisation has started
    ASSERT_TRUE(testing::releaseUntil(*pool, [&] { return *started && *stopped; }));

    EXPECT_EQ(coordinatorStarts(*m.fakes.log), 0u);
    EXPECT_FALSE(m.model->hasStarted());
    EXPECT_FALSE(m.model->isStarting());
    EXPECT_EQ(m.fakes.network->starts(), 0);
    EXPECT_EQ(m.fakes.keepAwake->counts().begun, 0);
    // The queued job is the real proof: with a running coordinator it could have been picked up,
    // but it was not attempted and is still queued.
    EXPECT_EQ(m.worker->starts(job.id), 0);
    EXPECT_EQ(m.queue().job(job.id)->state, TransferState::queued());
}

// The first signal opens a two-second window and a later one joins it without extending it. With
// the wake at 0s and the path at 1s, nothing happens at 1.999s and the retries are brought forward
// at 2s, not at 3s.
TEST(QuillmereModelStart, AWakeAndAUsablePathWithinTwoSecondsShortenRetriesOnceTwoSecondsAfterTheFirst) {
    const ConnectionInstance instance = testing::makeInstance();
    // Borrowed for its clock alone: the retry time has to be known before the queue is built, and
    // the model's own services come later. A minute ahead is well past the window, so the retry
    // cannot fall due by itself.
    testing::ModelTestServices clockSource;
    const Date inAMinute{clockSource.clock->now().timeIntervalSinceReferenceDate + 60};
    const TransferJob waiting = testing::inState(
        testing::makeJob(instance.id), TransferState::waitingToRetry(inAMinute, RetryReason::connectionLost));
    ModelWithQueue m(queueOf({instance}, {waiting}));
    runToEnd(m.model->start());
    const auto& sleeper = m.fakes.sleeper;
    const auto expedited = [&] {
        return messagesOf(*m.fakes.log, "transfers", "Network/wake signal: expediting eligible retries")
            .size();
    };

    m.model->networkChanged();                                        // a wake
    // Both tasks must be asleep before time moves. If the change had not begun its wait yet, the
    // two seconds would be counted from a later point.
    ASSERT_TRUE(waitUntil([&] { return sleeper->sleeping() == 2; })); // the refresh loop and the change
    sleeper->advance(1s);
    m.fakes.network->report(true);
    sleeper->advance(999ms);
    // Gives work already posted a chance to run, so that an early expedite would show up in the
    // check below.
    testing::runPosted();
    EXPECT_EQ(expedited(), 0u);
    sleeper->advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return expedited() == 1; }));

    // Two signals but one record, since the second fell inside the open window.
    EXPECT_EQ(messagesOf(*m.fakes.log, "app", "Network path/wake change received").size(), 1u);
    EXPECT_FALSE(m.queue().job(waiting.id)->state.is(TransferState::Case::waitingToRetry));
    // The next change opens a window of its own.
    m.fakes.network->report(true);
    EXPECT_EQ(messagesOf(*m.fakes.log, "app", "Network path/wake change received").size(), 2u);
}

TEST(QuillmereModelStart, AnUnusablePathAShutDownModelOrNoCoordinatorIgnoreNetworkChanges) {
    const auto changeLogged = [](const testing::LogRecorder& log) {
        return !messagesOf(log, "app", "Network path/wake change received").empty();
    };
    {
        SCOPED_TRACE("unusable path");
        ModelWithQueue m;
        runToEnd(m.model->start());
        // The loop's own first refresh may still be under way.
        ASSERT_TRUE(waitUntil([&] { return m.fakes.sleeper->sleeping() == 1; }));
        m.fakes.network->report(false);
        // Lets a wrongly scheduled reaction run before its absence is checked.
        testing::runPosted();
        EXPECT_FALSE(changeLogged(*m.fakes.log));
        EXPECT_EQ(m.fakes.sleeper->sleeping(), 1u); // the refresh loop only
    }
    {
        SCOPED_TRACE("shut down");
        ModelWithQueue m;
        runToEnd(m.model->shutdown());
        m.model->networkChanged();
        EXPECT_FALSE(changeLogged(*m.fakes.log));
        EXPECT_EQ(m.fakes.sleeper->sleeping(), 0u);
    }
    {
        SCOPED_TRACE("no coordinator");
        testing::ModelTestServices fakes;
        // The unreadable queue file leaves the model without a coordinator, so there are no
        // retries for a network change to bring forward.
        writeFileAtomically(fakes.dataFolder() / "transfers.json", "{");
        QuillmereModel model(fakes.services());
        model.networkChanged();
        EXPECT_FALSE(changeLogged(*fakes.log));
        EXPECT_EQ(fakes.sleeper->sleeping(), 0u);
    }
}

// The first list holds completed jobs and the second stopped ones, so this is one completed
// download and nothing stopped.
FinishedTransfers oneCompletedDownload() {
    TransferJob job = testing::makeJob(UUID::random());
    job.state = TransferState::completed(URL::fileURL("/home/ann/Downloads/report.pdf"));
    return FinishedTransfers{{job}, {}};
}

TEST(QuillmereModelFinishedTransfers, PlayTheSoundBeforePostingAndReadThePermissionOnlyAfterAPost) {
    struct Case {
        const char* name;
        bool notify;
        bool sound;
        bool alerts;
        const char* logged;
        std::vector<std::string> calls;
    };
    // The rows fix both the calls and their order. The log line reports the settings, not what
    // happened: with no alert service it still says that both are on, although no call is made.
    const Case cases[] = {
        {"both",
         true,
         true,
         true,
         "notification=true sound=complete",
         {"play complete", "post Download Finished", "authorizationStatus"}},
        {"sound only", false, true, true, "notification=false sound=complete", {"play complete"}},
        {"notice only",
         true,
         false,
         true,
         "notification=true sound=off",
         {"post Download Finished", "authorizationStatus"}},
        {"neither", false, false, true, "notification=false sound=off", {}},
        {"no alerts", true, true, false, "notification=true sound=complete", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ModelTestServices fakes;
        fakes.defaults->set("notifyWhenFinished", c.notify);
        fakes.defaults->set("playSoundWhenFinished", c.sound);
        // Denied differs from the status the model begins with, so seeing it later proves that the
        // permission was read.
        fakes.alerts->status = NotificationAuthorization::denied;
        auto services = fakes.services();
        if (!c.alerts) {
            // Taking the service away leaves the fake in place but unused, so its call list must
            // stay empty.
            services.alerts = nullptr;
        }
        QuillmereModel model(services);

        runToEnd(model.transfersFinished(oneCompletedDownload()));

        EXPECT_EQ(
            fakes.log->messages(LogLevel::notice, "Transfers finished"),
            std::vector<std::string>{std::string("Transfers finished completed=1 stopped=0 ") + c.logged});
        EXPECT_EQ(fakes.alerts->calls(), c.calls);
        // The status is refreshed as a result of a post. Without one it stays at not determined,
        // even if the sound was played.
        const bool posted = !fakes.alerts->posted().empty();
        EXPECT_EQ(model.notificationStatus(),
                  posted ? NotificationAuthorization::denied : NotificationAuthorization::notDetermined);
    }
}

// Finished sets are handled strictly in turn. Both are queued while the first post is held, so the
// second set's sound may not be heard until that post has been released.
TEST(QuillmereModelFinishedTransfers, TakesEachSetInTurnAfterThePreviousNoticeWasPosted) {
    ModelWithQueue m;
    runToEnd(m.model->start());
    m.fakes.alerts->holdPosts();
    FinishedTransfers second = oneCompletedDownload();
    // Moves the same job from completed to stopped, which changes the expected notice to "Download
    // Stopped". The copy has to be made before the completed list is cleared.
    second.stopped = second.completed;
    second.completed.clear();
    m.model->coordinator()->finished().yield(oneCompletedDownload());
    m.model->coordinator()->finished().yield(second);

    ASSERT_TRUE(waitUntil([&] { return m.fakes.alerts->heldPosts() == 1; }));
    // Gives the second set an opportunity to jump ahead, so the two calls expected below show that
    // it is really waiting.
    testing::runPosted();
    EXPECT_EQ(m.fakes.alerts->calls(), (std::vector<std::string>{"play complete", "post Download Finished"}));

    m.fakes.alerts->releasePost();
    ASSERT_TRUE(
        waitUntil([&] { return m.fakes.alerts->heldPosts() == 1 && m.fakes.alerts->posted().size() == 2; }));
    EXPECT_EQ(m.fakes.alerts->calls(),
              (std::vector<std::string>{"play complete", "post Download Finished", "authorizationStatus",
                                        "play complete", "post Download Stopped"}));
    m.fakes.alerts->releasePost();
    // Each set makes three calls, the sound, the post and the permission check, so the sixth marks
    // the end of the second set.
    ASSERT_TRUE(waitUntil([&] { return m.fakes.alerts->calls().size() == 6; }));
}

// Internet access is not required, as reaching the local network or site is enough. An unknown
// state counts as unusable, just like a disconnected one.
TEST(NetworkMonitor, CountsALocalSiteOrInternetConnectionAsUsable) {
    using Reachability = QNetworkInformation::Reachability;
    EXPECT_FALSE(NetworkMonitor::isSatisfied(Reachability::Unknown));
    EXPECT_FALSE(NetworkMonitor::isSatisfied(Reachability::Disconnected));
    EXPECT_TRUE(NetworkMonitor::isSatisfied(Reachability::Local));
    EXPECT_TRUE(NetworkMonitor::isSatisfied(Reachability::Site));
    EXPECT_TRUE(NetworkMonitor::isSatisfied(Reachability::Online));
}

} // namespace
} // namespace quillmere
