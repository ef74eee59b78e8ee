/*
 * Drives a model's refresh over a test queue and saved profiles, then checks what becomes visible:
 * published profiles and transfers, change signals, alerts, the pause between refreshes and the
 * ends of promised downloads. Where the order of overlapping work matters, a held pool executor
 * parks that work until the test releases it; elsewhere a refresh simply runs to its end and the
 * state is compared. Promise waiters enter the model through the access helper, and their shared
 * continuations are awaited afterwards to read what a refresh decided.
 */
#include "ModelFixture.h"

#include <QSignalSpy>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace std::chrono_literals;

const URL publishedFile = URL::fileURL("/home/ann/Downloads/report.pdf");

// The continuation sits behind a shared pointer, so a test can hand the waiter to the model, keep
// its own copy and still await the result after the model has dropped its entry. `since` is the
// moment the wait began, which decides whether a snapshot is new enough to prove that a job is
// gone.
PromiseWaiter waiterFor(const UUID& jobID, std::chrono::nanoseconds since) {
    return PromiseWaiter{jobID, std::make_shared<Continuation<URL>>(), since};
}

// The pointer is taken by value so that the coroutine itself keeps the continuation alive while
// suspended. A failed outcome leaves the await as an exception, which is what the EXPECT_THROW on
// a cancelled waiter relies on.
QCoro::Task<URL> outcomeOf(std::shared_ptr<Continuation<URL>> continuation) {
    co_return co_await *continuation;
}

// Keeps the snapshot's order, so comparing the result with a literal list checks order as well as
// membership.
std::vector<UUID> instanceIDs(const TransferQueueSnapshot& snapshot) {
    std::vector<UUID> ids;
    for (const auto& instance : snapshot.instances) {
        ids.push_back(instance.id);
    }
    return ids;
}

// Two refreshes overlap: the first is parked in the pool while the second runs to its end and
// publishes generation 2. When the first resumes it is out of date, so it must leave the published
// state alone, yet its work on the queue and on the waiters still has to happen.
TEST(QuillmereModelRefresh, AnOvertakenRefreshPublishesNothingButStillHandsOnProfilesResolvesAndRetires) {
    const ConnectionProfile profile = testing::makeProfile();
    const ConnectionInstance shown(UUID::random(), profile, 2);
    const ConnectionInstance orphan = testing::makeInstance();
    const TransferJob done = inState(testing::makeJob(shown.id), TransferState::completed(publishedFile));
    ModelWithQueue m(queueOf({shown, orphan}, {done}));
    m.model->connections()->save(profile);
    // The claim marks `shown` as in use. The orphan has neither a window nor a job, which makes it
    // the one to retire once its grace has passed.
    m.model->claimWindow(shown.id);
    auto pool = std::make_shared<HeldPoolExecutor>();
    ScopedPoolExecutor seam(pool);

    const auto first = launch(m.model->refresh());
    // The first refresh must already be parked before the second is launched; otherwise it would
    // not be certain which of them holds the older generation.
    ASSERT_TRUE(pool->waitForHeld(1));
    const auto second = launch(m.model->refresh());
    ASSERT_TRUE(waitUntil([&] {
        // Index 0 is the first refresh's parked work, so releasing index 1 moves the second
        // refresh alone. The loop keeps going because a refresh may hand the pool several pieces
        // of work, one after another.
        while (pool->held() > 1) {
            pool->release(1);
        }
        return *second;
    }));
    ASSERT_EQ(m.model->profiles(), std::vector<ConnectionProfile>{profile});
    // The orphan is still listed, as no time has passed on the fake clock and its grace is still
    // running.
    ASSERT_EQ(instanceIDs(m.model->transfers()), (std::vector<UUID>{shown.id, orphan.id}));

    // Meanwhile the profile is edited, a promised download starts waiting and the orphan's grace ends.
    ConnectionProfile renamed = profile;
    renamed.name = "Renamed";
    m.model->connections()->save(renamed);
    const UUID token = UUID::random();
    const PromiseWaiter waiter = waiterFor(done.id, m.fakes.clock->continuousNow());
    Access::addPromiseWaiter(*m.model, token, waiter);
    // The clock moves by the grace period itself with nothing added, and that already has to be
    // enough for the orphan to be retired below.
    m.fakes.clock->advance(QuillmereModel::retirementGrace);
    // The spies are attached after the second refresh has published, so a count of zero speaks for
    // the first refresh alone.
    QSignalSpy profilesChanged(m.model.get(), &QuillmereModel::profilesChanged);
    QSignalSpy transfersChanged(m.model.get(), &QuillmereModel::transfersChanged);
    ASSERT_TRUE(testing::releaseUntil(*pool, [&] { return *first; }));

    // The overtaken refresh must not move the published generation back from 2 to its own older
    // number.
    EXPECT_EQ(m.model->publishedGeneration(), 2);
    EXPECT_EQ(profilesChanged.count(), 0);
    EXPECT_EQ(transfersChanged.count(), 0);
    EXPECT_EQ(m.model->profiles(), std::vector<ConnectionProfile>{profile});
    // The queue already holds the new name while the published list above still shows the old one.
    // Handing a profile to a running instance does not depend on the right to publish.
    EXPECT_EQ(m.queue().snapshot().instances.front().profile, renamed);
    EXPECT_TRUE(m.model->promiseWaiters().empty());
    EXPECT_EQ(runToEnd(outcomeOf(waiter.continuation)), publishedFile);
    EXPECT_EQ(instanceIDs(m.queue().snapshot()), std::vector<UUID>{shown.id});
    EXPECT_EQ(m.fakes.log->messages(LogLevel::notice, "Retired unused connection instance="),
              std::vector<std::string>{"Retired unused connection instance=" + orphan.id.uuidString()});
}

// The model has to remember a failure separately from the alert on show. If it compared only with
// the current message, dismissing the alert would bring it back at the next refresh for as long as
// the fault lasted.
TEST(QuillmereModelRefresh, ARepeatedFailureAlertsOnceNotAfterDismissalAndAgainAfterItClearedAndCameBack) {
    struct Case {
        const char* name;
        std::string message; // how the alert begins
        std::function<void(ModelWithQueue&)> fail;
        std::function<void(ModelWithQueue&)> clear;
        std::function<void(ModelWithQueue&)> recur;
    };
    const ConnectionProfile profile = testing::makeProfile();
    const ConnectionInstance instance(UUID::random(), profile, 2);
    const auto edited = [&](const char* name) {
        ConnectionProfile copy = profile;
        copy.name = name;
        return copy;
    };
    const Case cases[] = {
        {"coordinator error", "Could not save the transfer queue: ",
         [](ModelWithQueue& m) {
             m.store->setFailSaves(true);
             m.model->coordinator()->tick();
         },
         [](ModelWithQueue& m) {
             m.store->setFailSaves(false);
             m.model->coordinator()->tick();
         },
         [&](ModelWithQueue& m) {
             // The job is added while saves still succeed, so the failure arises in the tick that
             // follows and not in the append.
             m.queue().appendJobs({testing::makeJob(instance.id, "/srv/other.pdf", "other.pdf")});
             m.store->setFailSaves(true);
             m.model->coordinator()->tick();
         }},
        {"profile update", "Could not update a running connection: ",
         [&](ModelWithQueue& m) {
             // The edit reaches the saved profiles first, and then the queue's store begins to
             // fail. The refresh finds an instance with an outdated profile, tries to update it
             // and cannot save the result.
             m.model->connections()->save(edited("Edited"));
             m.store->setFailSaves(true);
         },
         [](ModelWithQueue& m) { m.store->setFailSaves(false); },
         [&](ModelWithQueue& m) {
             // A different name is needed here. The refresh after the clear has already handed
             // "Edited" to the instance, so saving that again would leave nothing to update and
             // nothing to fail.
             m.model->connections()->save(edited("Edited again"));
             m.store->setFailSaves(true);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new model for each case keeps a failure remembered in one from silencing the alert in
        // the next.
        ModelWithQueue m(queueOf({instance}, {testing::makeJob(instance.id)}));
        QSignalSpy shown(m.model.get(), &QuillmereModel::errorMessageChanged);

        c.fail(m);
        runToEnd(m.model->refresh());
        ASSERT_TRUE(m.model->errorMessage());
        const std::string alert = *m.model->errorMessage();
        EXPECT_TRUE(alert.starts_with(c.message)) << alert;
        m.model->setErrorMessage(std::nullopt); // dismissed
        // The fault is still present, so this refresh meets the same failure again and has to stay
        // silent.
        runToEnd(m.model->refresh());
        EXPECT_EQ(m.model->errorMessage(), std::nullopt);
        c.clear(m);
        // A refresh without the failure has to run in between, since that is what makes the next
        // occurrence count as new.
        runToEnd(m.model->refresh());
        EXPECT_EQ(m.model->errorMessage(), std::nullopt);
        c.recur(m);
        runToEnd(m.model->refresh());
        // The second alert must equal the first word for word, so the text cannot contain anything
        // that differs between attempts.
        EXPECT_EQ(m.model->errorMessage(), alert);
        EXPECT_EQ(shown.count(), 3); // shown, dismissed, shown again
    }
}

TEST(QuillmereModelRefresh, PausesHalfASecondWhileAnythingIsOutstandingOrAwaitedAndTwoSecondsOtherwise) {
    const UUID instanceID = UUID::random();
    const TransferJob job = testing::makeJob(instanceID);
    const Date later{700000100};
    struct Case {
        const char* name;
        std::optional<TransferState> state; // none: no job
        bool waiter;
        std::chrono::nanoseconds interval;
    };
    // A job that can still move without the user, including one waiting to retry, gives 500ms;
    // paused, needing attention or completed gives 2s. The last row repeats the completed job with
    // a waiter added, and the waiter alone brings the pause from 2s down to 500ms.
    const Case cases[] = {
        {"nothing", std::nullopt, false, 2s},
        {"queued", TransferState::queued(), false, 500ms},
        {"transferring", TransferState::transferring(UUID::random()), false, 500ms},
        {"waiting to retry", TransferState::waitingToRetry(later, RetryReason::stalled), false, 500ms},
        {"pausing", TransferState::pausing(UUID::random()), false, 500ms},
        {"removing", TransferState::removing(UUID::random()), false, 500ms},
        {"paused", TransferState::paused(), false, 2s},
        {"needs attention", TransferState::needsAttention(TransferIssue::diskFull), false, 2s},
        {"completed", TransferState::completed(publishedFile), false, 2s},
        {"a waiter", TransferState::completed(publishedFile), true, 500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ModelTestServices fakes;
        QuillmereModel model(fakes.services());
        if (c.state) {
            // Sets the published transfers directly, with no refresh involved, because the
            // interval is worked out from what the model has published.
            Access::setTransfers(model, queueOf({}, {inState(job, *c.state)}));
        }
        if (c.waiter) {
            Access::addPromiseWaiter(model, UUID::random(), waiterFor(job.id, {}));
        }
        EXPECT_EQ(model.refreshInterval(), c.interval);
    }
}

TEST(QuillmereModelRefresh, APromisedDownloadEndsByItsPublishedState) {
    const TransferJob job = testing::makeJob(UUID::random(), "/srv/report.pdf", "report.pdf");
    const Date later{700000100};
    struct Case {
        const char* name;
        std::optional<TransferState> state; // none: the job is not in the queue
        // Tells whether a job's absence may be read as its removal. It matters for a missing job
        // alone: the queued, transferring and retrying rows pass true and still have no outcome.
        bool missingIsCancelled;
        std::optional<PromiseOutcome> outcome;
    };
    const Case cases[] = {
        {"completed", TransferState::completed(publishedFile), false, PromiseOutcome(publishedFile)},
        {"paused", TransferState::paused(), false, PromiseOutcome(UserCancelledError())},
        {"pausing", TransferState::pausing(UUID::random()), false, PromiseOutcome(UserCancelledError())},
        {"removing", TransferState::removing(UUID::random()), false, PromiseOutcome(UserCancelledError())},
        {"needs attention", TransferState::needsAttention(TransferIssue::permissionDenied), false,
         PromiseOutcome(PromiseError::stopped("report.pdf"))},
        {"queued", TransferState::queued(), true, std::nullopt},
        {"transferring", TransferState::transferring(UUID::random()), true, std::nullopt},
        {"waiting to retry", TransferState::waitingToRetry(later, RetryReason::connectionLost), true,
         std::nullopt},
        {"missing, snapshot gathered after the wait began", std::nullopt, true,
         PromiseOutcome(UserCancelledError())},
        {"missing, snapshot gathered before", std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ModelTestServices fakes;
        QuillmereModel model(fakes.services());
        if (c.state) {
            Access::setTransfers(model, queueOf({}, {inState(job, *c.state)}));
        }
        // An empty outcome means that the waiter keeps waiting, which is different from an outcome
        // that holds a cancellation.
        EXPECT_EQ(model.promiseOutcome(job.id, c.missingIsCancelled), c.outcome);
    }
    EXPECT_EQ(
        std::string(PromiseError::stopped("report.pdf").what()),
        "\u2018report.pdf\u2019 stopped before it finished and needs attention in Quillmere. The download "
        "is still queued there and did not arrive here.");
}

// A snapshot no newer than the wait may have been taken before the job was added, so absence from
// it proves nothing. With waiters registered at time t, a refresh at t leaves the missing job's
// waiter alone, and one at t + 1ms cancels it.
TEST(QuillmereModelRefresh,
     AWaiterForAMissingJobWaitsUntilASnapshotGatheredAfterItAndWaitersOfOneJobEndTogether) {
    const ConnectionInstance instance = testing::makeInstance();
    const TransferJob done = inState(testing::makeJob(instance.id), TransferState::completed(publishedFile));
    ModelWithQueue m(queueOf({instance}, {done}));
    m.model->claimWindow(instance.id);
    const auto now = m.fakes.clock->continuousNow();
    const PromiseWaiter missing = waiterFor(UUID::random(), now);
    const PromiseWaiter firstOfDone = waiterFor(done.id, now);
    // Both waiters name the same job under different tokens, so resolving it must not stop at the
    // first match.
    const PromiseWaiter secondOfDone = waiterFor(done.id, now);
    Access::addPromiseWaiter(*m.model, UUID::random(), missing);
    Access::addPromiseWaiter(*m.model, UUID::random(), firstOfDone);
    Access::addPromiseWaiter(*m.model, UUID::random(), secondOfDone);

    runToEnd(m.model->refresh()); // gathered at the instant the waiters registered
    EXPECT_EQ(m.model->promiseWaiters().size(), 1u);
    EXPECT_FALSE(missing.continuation->isResumed());
    EXPECT_EQ(runToEnd(outcomeOf(firstOfDone.continuation)), publishedFile);
    EXPECT_EQ(runToEnd(outcomeOf(secondOfDone.continuation)), publishedFile);

    m.fakes.clock->advance(1ms);
    runToEnd(m.model->refresh());
    EXPECT_TRUE(m.model->promiseWaiters().empty());
    EXPECT_THROW(runToEnd(outcomeOf(missing.continuation)), UserCancelledError);
}

TEST(QuillmereModelRefresh, PublishesTheSavedProfilesOnceAndHandsEachChangeToTheRunningInstancesOnce) {
    const ConnectionProfile profile = testing::makeProfile();
    const ConnectionInstance instance(UUID::random(), profile, 3);
    ModelWithQueue m(queueOf({instance}));
    m.model->claimWindow(instance.id);
    // The saved profile equals the one the instance already carries, so the first refresh has
    // something to publish but nothing to hand on.
    m.model->connections()->save(profile);
    QSignalSpy profilesChanged(m.model.get(), &QuillmereModel::profilesChanged);
    QSignalSpy transfersChanged(m.model.get(), &QuillmereModel::transfersChanged);
    QSignalSpy activityChanged(m.model.get(), &QuillmereModel::activityChanged);

    runToEnd(m.model->refresh());
    runToEnd(m.model->refresh());
    EXPECT_EQ(profilesChanged.count(), 1);
    EXPECT_EQ(transfersChanged.count(), 1);
    EXPECT_EQ(activityChanged.count(), 0);
    // Taken as a baseline after the first two refreshes, so that the comparison below counts just
    // the saves caused by the edit.
    const int saves = m.store->saveCount();

    ConnectionProfile edited = profile;
    edited.defaultRemoteDirectory = "/srv";
    m.model->connections()->save(edited);
    runToEnd(m.model->refresh());
    runToEnd(m.model->refresh());
    // One save for two refreshes: the second finds the instance already up to date and leaves the
    // store alone.
    EXPECT_EQ(m.store->saveCount(), saves + 1);
    EXPECT_EQ(m.queue().snapshot().instances, (std::vector<ConnectionInstance>{{instance.id, edited, 3}}));
    EXPECT_EQ(m.model->profiles(), std::vector<ConnectionProfile>{edited});
}

} // namespace
} // namespace quillmere
