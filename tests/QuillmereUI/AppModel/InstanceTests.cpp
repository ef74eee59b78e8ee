/*
 * Follows a connection instance through the model: created from a profile, claimed and released by
 * windows, and retired once it has neither a window nor a job. Retirement takes two passes, one
 * that notes a deadline for an unused instance and a later one, at or after that deadline, that
 * removes it from the queue. The tests move a fake clock or pass in the time themselves, and
 * compare the queue with what the model has published. The windows that present errors are covered
 * as well.
 */
#include "ModelFixture.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereTransfers/Queue/TransferQueueError.h"

#include <QSignalSpy>
#include <chrono>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace std::chrono_literals;

// Each row replays claims and releases on a fresh model, then compares the remaining counts and
// the log. The logged count is the one after the change, and a release at zero is logged with 0
// instead of going negative.
TEST(QuillmereModelWindowClaims, CountEachWindowOfAnInstanceAndLogEveryChange) {
    const UUID a = UUID::random();
    const UUID b = UUID::random();
    const auto claim = [](const UUID& id) {
        return std::pair{true, id};
    };
    const auto release = [](const UUID& id) {
        return std::pair{false, id};
    };
    struct Case {
        const char* name;
        std::vector<std::pair<bool, UUID>> steps; // true: claim
        // An instance whose count has dropped to zero is expected to be absent, not present with a
        // 0.
        std::unordered_map<UUID, std::int64_t> claims;
        std::vector<std::string> logged; // "+<id> n" or "-<id> n"
    };
    const Case cases[] = {
        {"two windows, one closes", {claim(a), claim(a), release(a)}, {{a, 1}}, {"+a 1", "+a 2", "-a 1"}},
        {"release without a claim", {release(a)}, {}, {"-a 0"}},
        {"released twice", {claim(a), release(a), release(a)}, {}, {"+a 1", "-a 0", "-a 0"}},
        {"two instances", {claim(a), claim(b), release(a)}, {{b, 1}}, {"+a 1", "+b 1", "-a 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ModelTestServices fakes;
        QuillmereModel model(fakes.services());
        for (const auto& [claiming, id] : c.steps) {
            claiming ? model.claimWindow(id) : model.releaseWindow(id);
        }
        EXPECT_EQ(model.windowClaims(), c.claims);
        // Expands the shorthand: "+a 2" has its sign at index 0, its instance at 1 and its count
        // from 3, and becomes "Claimed connection window instance=<id of a> claims=2".
        std::vector<std::string> expected;
        for (std::string line : c.logged) {
            const std::string id = (line[1] == 'a' ? a : b).uuidString();
            expected.push_back(std::string(line[0] == '+' ? "Claimed" : "Released") +
                               " connection window instance=" + id + " claims=" + line.substr(3));
        }
        std::vector<std::string> logged;
        for (const auto& record : fakes.log->records()) {
            // Filtering by level and category keeps other log records of the model out of the
            // exact comparison.
            if (record.level == LogLevel::debug && record.category == "app") {
                logged.push_back(record.message);
            }
        }
        EXPECT_EQ(logged, expected);
    }
}

TEST(QuillmereModelErrorPresenters, TheFirstRegisteredWindowPresentsUntilItGoes) {
    testing::ModelTestServices fakes;
    QuillmereModel model(fakes.services());
    QSignalSpy changed(&model, &QuillmereModel::errorPresentersChanged);
    const UUID first = UUID::random();
    const UUID second = UUID::random();

    model.addErrorPresenter(first);
    model.addErrorPresenter(second);
    // Registering again neither duplicates the window nor moves it in the order.
    model.addErrorPresenter(first);
    EXPECT_EQ(model.errorPresenters(), (std::vector<UUID>{first, second}));
    EXPECT_TRUE(model.presentsErrors(first));
    EXPECT_FALSE(model.presentsErrors(second));
    model.removeErrorPresenter(first);
    EXPECT_TRUE(model.presentsErrors(second));
    model.removeErrorPresenter(second);
    model.removeErrorPresenter(second);
    EXPECT_TRUE(model.errorPresenters().empty());
    // Two additions and two removals changed the list. The repeated addition of the first window
    // and the repeated removal of the second changed nothing and sent no signal.
    EXPECT_EQ(changed.count(), 4);
}

TEST(QuillmereModelInstances, ACreatedInstanceTakesTheProfileAndItsLimitAndIsPublished) {
    ModelWithQueue m;
    ConnectionProfile profile = testing::makeProfile();
    profile.concurrencyLimit = 5;
    const UUID id = UUID::random();

    runToEnd(m.model->createInstance(profile, id));

    const std::vector<ConnectionInstance> expected{{id, profile, 5}};
    // No refresh is called here, so createInstance itself must have both stored the instance and
    // published it before it finished.
    EXPECT_EQ(m.queue().snapshot().instances, expected);
    EXPECT_EQ(m.model->transfers().instances, expected);
    EXPECT_EQ(m.fakes.log->messages(LogLevel::info, "Opening connection window"),
              std::vector<std::string>{"Opening connection window instance=" + id.uuidString() + " " +
                                       profile.logDescription()});
}

TEST(QuillmereModelInstances, ARefusedOrImpossibleInstanceFailsAfterItsLogLineAndChangesNothing) {
    {
        SCOPED_TRACE("identifier in use");
        // The stored limit of 3 differs from the 7 of the profile offered below, as does the host,
        // so overwriting the stored instance would show.
        const ConnectionInstance stored = testing::makeInstance(3);
        ModelWithQueue m(queueOf({stored}));
        ConnectionProfile other = testing::makeProfile("other.example.com");
        other.concurrencyLimit = 7;
        try {
            runToEnd(m.model->createInstance(other, stored.id));
            ADD_FAILURE() << "no error";
        } catch (const TransferQueueError& error) {
            EXPECT_EQ(error.errorCase(), TransferQueueError::Case::duplicateID);
        }
        EXPECT_EQ(m.queue().snapshot().instances, std::vector<ConnectionInstance>{stored});
        EXPECT_EQ(m.store->stored()->instances, std::vector<ConnectionInstance>{stored});
        // A refused creation must not lead to a refresh either.
        EXPECT_EQ(m.model->refreshGeneration(), 0);
        EXPECT_EQ(m.fakes.log->messages(LogLevel::info, "Opening connection window").size(), 1u);
    }
    {
        SCOPED_TRACE("no saved data");
        testing::ModelTestServices fakes;
        // A lone "{" is not valid JSON, so the saved queue cannot be read. The model is still
        // constructed; the error surfaces when createInstance is awaited.
        writeFileAtomically(fakes.dataFolder() / "transfers.json", "{");
        QuillmereModel model(fakes.services());
        EXPECT_THROW(runToEnd(model.createInstance(testing::makeProfile(), UUID::random())),
                     StartupDataError);
        EXPECT_EQ(fakes.log->messages(LogLevel::info, "Opening connection window").size(), 1u);
        EXPECT_EQ(
            std::string(StartupDataError().what()),
            "Quillmere could not open its saved data when it started, so this change was not made. Your "
            "files have been left intact. Quit Quillmere and open it again to try once more.");
    }
}

// Reads the queue itself rather than the model's published transfers, so a removal shows without a
// refresh.
std::vector<UUID> queuedInstances(const ModelWithQueue& m) {
    std::vector<UUID> ids;
    for (const auto& instance : m.queue().snapshot().instances) {
        ids.push_back(instance.id);
    }
    return ids;
}

TEST(QuillmereModelRetirement,
     RemovesAnInstanceWithoutWindowOrJobsAtTheFirstRefreshTenSecondsAfterItWasSeen) {
    const ConnectionInstance orphan = testing::makeInstance();
    const ConnectionInstance withCompletedJob = testing::makeInstance();
    const TransferJob completed = testing::inState(testing::makeJob(withCompletedJob.id),
                                                   TransferState::completed(URL::fileURL("/tmp/report.pdf")));
    ModelWithQueue m(queueOf({orphan, withCompletedJob}, {completed}));
    const auto clock = m.fakes.clock;

    runToEnd(m.model->refresh());
    // Only the orphan gets a deadline; a completed job is enough to keep its instance.
    EXPECT_EQ(m.model->retirementDeadlines().size(), 1u);
    // One millisecond short of the grace the orphan must stay, and at exactly the grace it must
    // go, so the deadline itself counts as due.
    clock->advance(QuillmereModel::retirementGrace - 1ms);
    runToEnd(m.model->refresh());
    EXPECT_EQ(queuedInstances(m), (std::vector<UUID>{orphan.id, withCompletedJob.id}));
    clock->advance(1ms);
    runToEnd(m.model->refresh());
    EXPECT_EQ(queuedInstances(m), std::vector<UUID>{withCompletedJob.id});
    EXPECT_EQ(m.fakes.log->messages(LogLevel::notice, "Retired"),
              std::vector<std::string>{"Retired unused connection instance=" + orphan.id.uuidString()});
    runToEnd(m.model->refresh());
    EXPECT_TRUE(m.model->retirementDeadlines().empty());
}

TEST(QuillmereModelRetirement, AClaimWithinTheGraceKeepsTheInstanceAndAReleaseStartsANewGrace) {
    const ConnectionInstance instance = testing::makeInstance();
    ModelWithQueue m(queueOf({instance}));
    const auto clock = m.fakes.clock;

    runToEnd(m.model->refresh());
    clock->advance(5s);
    m.model->claimWindow(instance.id);
    // The claim drops the deadline at once, without waiting for a refresh.
    EXPECT_TRUE(m.model->retirementDeadlines().empty());
    clock->advance(5s);
    runToEnd(m.model->refresh());
    m.model->releaseWindow(instance.id);
    // This refresh is the first to see the instance unused again, and the new grace is measured
    // from here: the time spent before the claim does not count.
    runToEnd(m.model->refresh());
    clock->advance(QuillmereModel::retirementGrace - 1ms);
    runToEnd(m.model->refresh());
    EXPECT_EQ(queuedInstances(m), std::vector<UUID>{instance.id});
    clock->advance(1ms);
    runToEnd(m.model->refresh());
    EXPECT_TRUE(queuedInstances(m).empty());
}

TEST(QuillmereModelRetirement, AnInstanceClaimedWhileAnEarlierRemovalIsAwaitedStays) {
    const ConnectionInstance first = testing::makeInstance();
    const ConnectionInstance second = testing::makeInstance();
    ModelWithQueue m(queueOf({first, second}));
    // retireOrphans is called directly in this test, without a refresh, so the published transfers
    // it works from are set by hand.
    Access::setTransfers(*m.model, m.queue().snapshot());
    const auto now = m.fakes.clock->continuousNow();
    // The first pass only notes the deadlines of both instances, which makes both due in the pass
    // launched below.
    runToEnd(m.model->retireOrphans(now));
    // From here on, work handed to the pool is held until released. That stops the second pass in
    // the middle of removing the first instance.
    auto pool = std::make_shared<HeldPoolExecutor>();
    ScopedPoolExecutor seam(pool);

    const auto retired = launch(m.model->retireOrphans(now + QuillmereModel::retirementGrace));
    ASSERT_TRUE(pool->waitForHeld(1)); // removing the first
    // Both instances were due when this pass began. The second survives only if claims are looked
    // at again after the wait for the first removal, not just once at the start.
    m.model->claimWindow(second.id);
    ASSERT_TRUE(testing::releaseUntil(*pool, [&] { return *retired; }));

    EXPECT_EQ(queuedInstances(m), std::vector<UUID>{second.id});
}

TEST(QuillmereModelRetirement, ARefusedRemovalIsLoggedAndTriedAgainAfterANewGrace) {
    const ConnectionInstance instance = testing::makeInstance();
    ModelWithQueue m(queueOf({instance}));
    // The published copy has no job while the queue gets one below, so the model takes the
    // instance for unused and it is the queue that refuses the removal.
    Access::setTransfers(*m.model, m.queue().snapshot()); // published before a job arrived
    const TransferJob job = testing::makeJob(instance.id);
    m.queue().appendJobs({job});
    const auto start = m.fakes.clock->continuousNow();

    runToEnd(m.model->retireOrphans(start));
    runToEnd(m.model->retireOrphans(start + QuillmereModel::retirementGrace));
    EXPECT_EQ(m.fakes.log->messages(LogLevel::debug, "Kept"),
              std::vector<std::string>{"Kept connection instance=" + instance.id.uuidString() +
                                       " during cleanup; TransferQueueError.instanceInUse"});
    m.queue().remove(job.id);
    // The job is gone, yet a pass 1 ms after the refusal still keeps the instance: the old
    // deadline is used up and does not lead to an immediate retry. A further full grace after this
    // pass, at twice the grace plus 1 ms from the start, the removal succeeds.
    runToEnd(m.model->retireOrphans(start + QuillmereModel::retirementGrace + 1ms));
    EXPECT_EQ(queuedInstances(m), std::vector<UUID>{instance.id});
    runToEnd(m.model->retireOrphans(start + 2 * QuillmereModel::retirementGrace + 1ms));
    EXPECT_TRUE(queuedInstances(m).empty());
}

} // namespace
} // namespace quillmere
