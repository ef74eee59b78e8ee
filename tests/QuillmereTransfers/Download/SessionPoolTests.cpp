/*
 * Checks when a pool of remote sessions reuses, replaces or closes them, using a fake server whose
 * connection count and session list show what happened on the wire. The usual path is take(), a
 * request on the session, then giveBack(); limits, idle time, retire() and closeAll() decide what
 * becomes of it afterwards. Kept sessions are matched by instance and profile together, while the
 * places they hold are counted by account. Two tests drive the same pool through a DownloadWorker
 * and a TransferCoordinator, which receive it in their settings.
 */
#include "DownloadWorkerTestSupport.h"
#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereTransfers/Coordinator/TransferCoordinatorTestSupport.h"
#include "QuillmereTransfers/Download/SessionPool.h"

namespace quillmere::testing {
namespace {

using namespace std::chrono_literals;

// A pool over a fake server with a manual clock; the idle limit is the application's.
struct PoolFixture {
    std::shared_ptr<FakeRemoteServer> server = std::make_shared<FakeRemoteServer>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<SessionPool> pool;
    ConnectionProfile profile = makeProfile();
    UUID instance = UUID::random();

    PoolFixture() {
        server->addDirectory("/pub");
        // The pool gets its settings when it is made, so the clock has to be in them first. Tests
        // then pass idle time with clock->advance().
        SessionPoolSettings settings;
        settings.clock = clock;
        pool = std::make_shared<SessionPool>(server->connector(), settings);
    }
    // Takes a session for the instance, uses it once and gives it back.
    void cycle(const UUID& of, const ConnectionProfile& with) {
        const auto session = pool->take(of, with);
        session->listDirectory("/pub");
        pool->giveBack(session);
    }
    void cycle() { cycle(instance, profile); }
    // Counts on the server's side, so it includes sessions out with a caller as well as kept ones;
    // idleCount() covers the kept ones only.
    std::size_t open() const {
        std::size_t count = 0;
        for (const auto& session : server->sessions()) {
            count += session->isClosed() ? 0 : 1;
        }
        return count;
    }
};

TEST(SessionPoolTest, AnInstanceTakesItsKeptSessionInsteadOfConnecting) {
    PoolFixture f;
    f.cycle();
    f.cycle();
    EXPECT_EQ(f.server->connectionCount(), 1u);
    EXPECT_EQ(f.pool->idleCount(f.instance), 1u);

    // Never for another instance of the same profile, nor for the same instance with another profile.
    const UUID other = UUID::random();
    f.cycle(other, f.profile);
    EXPECT_EQ(f.server->connectionCount(), 2u);
    ConnectionProfile edited = f.profile;
    edited.name = "Edited";
    // Only the name differs, yet the kept session no longer matches: it is closed and a third
    // connection is made.
    f.cycle(f.instance, edited);
    EXPECT_EQ(f.server->connectionCount(), 3u);
    EXPECT_TRUE(f.server->sessions()[0]->isClosed()) << "the session of the old profile is closed";
}

TEST(SessionPoolTest, AtMostTheLimitIsKeptAndTheOldestGoFirst) {
    PoolFixture f;
    f.pool->setLimit(f.instance, 2);
    std::vector<std::shared_ptr<RemoteSession>> out;
    // All three are out at once, so each take() connects and sessions()[0] to [2] follow the order
    // of taking. The limit of 2 restricts how many are kept, not how many are out.
    for (int index = 0; index < 3; ++index) {
        out.push_back(f.pool->take(f.instance, f.profile));
    }
    for (const auto& session : out) {
        f.pool->giveBack(session);
    }
    EXPECT_EQ(f.pool->idleCount(f.instance), 2u);
    EXPECT_TRUE(f.server->sessions()[2]->isClosed()) << "given back while two were kept";

    // Lowering the limit closes surplus kept sessions at once, the longest kept first: session 0
    // goes and session 1 stays.
    f.pool->setLimit(f.instance, 1);
    EXPECT_EQ(f.pool->idleCount(f.instance), 1u);
    EXPECT_TRUE(f.server->sessions()[0]->isClosed());
    EXPECT_FALSE(f.server->sessions()[1]->isClosed());
}

TEST(SessionPoolTest, AKeptSessionIsClosedAfterTenIdleSeconds) {
    PoolFixture f;
    f.cycle();
    // Nine seconds is just under the limit. The second cycle takes the same session and restarts
    // its idle time, so it survives 18 seconds in total.
    f.clock->advance(9s);
    f.cycle();
    EXPECT_EQ(f.server->connectionCount(), 1u) << "idle time starts again when it comes back";
    f.clock->advance(9s);
    // This wait is in real time while the manual clock stands at nine idle seconds. It gives the
    // pool a chance to close the session too early, which the next check would show.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(f.open(), 1u);
    // The tenth second makes the session due. Closing does not happen inside advance(), so the
    // test polls for it.
    f.clock->advance(1s);
    EXPECT_TRUE(eventually([&] { return f.open() == 0; })) << "closed without anyone taking it";
    EXPECT_EQ(f.pool->idleCount(f.instance), 0u);
    f.cycle();
    EXPECT_EQ(f.server->connectionCount(), 2u);
}

TEST(SessionPoolTest, RetiringOrDisconnectingClosesKeptSessionsAndThoseOutWhenTheyComeBack) {
    const std::vector<std::pair<std::string, std::function<void(PoolFixture&)>>> cases{
        {"retire",
         [](PoolFixture& f) {
             f.pool->retire(f.instance);
         }},
        {"close all",
         [](PoolFixture& f) {
             f.pool->closeAll();
         }},
    };
    for (const auto& [name, end] : cases) {
        SCOPED_TRACE(name);
        PoolFixture f;
        f.pool->setLimit(f.instance, 2);
        // This leaves one kept session, which the first take() below gets. The second take() finds
        // none and connects, and giving that one back leaves one session kept and one out when the
        // pool is told to end them.
        f.cycle();
        const auto out = f.pool->take(f.instance, f.profile); // the kept one
        const auto second = f.pool->take(f.instance, f.profile);
        f.pool->giveBack(second);
        end(f);
        EXPECT_EQ(f.pool->idleCount(f.instance), 0u);
        EXPECT_EQ(f.open(), 1u) << "only the session out with an attempt is open";
        // This session was taken before the end, so giving it back closes it, although the limit
        // of 2 has room for it.
        f.pool->giveBack(out);
        EXPECT_EQ(f.open(), 0u);
        EXPECT_EQ(f.pool->idleCount(f.instance), 0u);
        f.cycle();
        EXPECT_EQ(f.pool->idleCount(f.instance), 1u) << "sessions made afterwards are kept again";
    }
}

TEST(SessionPoolTest, AKeptSessionThatLostItsConnectionIsReplacedOnceAtItsFirstRequest) {
    PoolFixture f;
    f.server->addFile("/pub/a.bin", bytesOf("abc"));
    for (const RemoteError& lost :
         {RemoteError::disconnected(), RemoteError::timedOut(), RemoteError::invalidResponse()}) {
        SCOPED_TRACE(lost.diagnosticText());
        f.cycle();
        // The kept session is the newest connection, so its index in sessions() is before - 1.
        const std::size_t before = f.server->connectionCount();
        // Set after the cycle, so that the kept session meets the failure at its first request
        // since it was taken.
        f.server->fail(FakeOperation::openFile, "/pub/a.bin", lost);
        const auto session = f.pool->take(f.instance, f.profile);
        // The request succeeds because it is repeated on a new connection. The caller goes on
        // using the session object it already holds and gives that same one back.
        EXPECT_NO_THROW(session->openFile("/pub/a.bin")->close());
        EXPECT_EQ(f.server->connectionCount(), before + 1);
        EXPECT_TRUE(f.server->sessions()[before - 1]->isClosed()) << "the dead session is closed";
        f.pool->giveBack(session);
        EXPECT_EQ(f.pool->idleCount(f.instance), 1u) << "the replacement is kept";
    }

    // Once only: a replacement that fails too ends the request.
    f.server->fail(FakeOperation::listDirectory, "/pub", RemoteError::disconnected(), 2);
    // The failure is set for two requests: the kept session uses up the first and its replacement
    // the second, so the error reaches the caller.
    EXPECT_THROW(f.pool->take(f.instance, f.profile)->listDirectory("/pub"), RemoteError);
}

TEST(SessionPoolTest, FailuresOfNewSessionsAndOfAnsweredOnesAreTheAttemptsOwn) {
    PoolFixture f;
    // Nothing is kept yet, so this failure meets a session that has just connected and is passed
    // on without a second try.
    f.server->fail(FakeOperation::listDirectory, "/pub", RemoteError::disconnected());
    EXPECT_THROW(f.pool->take(f.instance, f.profile)->listDirectory("/pub"), RemoteError);
    EXPECT_EQ(f.server->connectionCount(), 1u) << "a new session's failure is real";

    f.cycle();
    const auto kept = f.pool->take(f.instance, f.profile);
    // One answered request shows that the kept connection was still alive. A loss after that is no
    // longer put down to idling, so the next failure goes to the caller.
    kept->listDirectory("/pub");
    f.server->fail(FakeOperation::listDirectory, "/pub", RemoteError::disconnected());
    EXPECT_THROW(kept->listDirectory("/pub"), RemoteError);
    // Not a lost connection: an answer.
    const auto another = f.pool->take(f.instance, f.profile);
    EXPECT_THROW(another->attributes("/pub/missing"), RemoteError);
    // One connection failed at the start, one came from the cycle, and one was made for the last
    // take() because the kept session was still out. None of them is a replacement.
    EXPECT_EQ(f.server->connectionCount(), 3u);
}

TEST(SessionPoolTest, TheWorkerKeepsOnlySessionsOfAttemptsThatEndedCleanly) {
    TemporaryDirectory directory;
    const fs::path destination = directory / "Downloads";
    fs::create_directory(destination);
    PoolFixture f;
    f.server->addFile("/pub/a.bin", bytesOf("first"));
    f.server->addFile("/pub/b.bin", bytesOf("second"));
    DownloadWorkerSettings settings;
    settings.clock = f.clock;
    settings.sessions = f.pool;
    const DownloadWorker worker(f.server->connector(), settings);
    // The job must carry the fixture's instance ID, or its sessions would be kept under another
    // instance and idleCount(f.instance) would not see them.
    const auto job = [&](const std::string& name) {
        TransferJob made =
            downloadJob(destination, "/pub/" + name, name, RemoteEntryKind::file, std::nullopt);
        made.connectionInstanceID = f.instance;
        return made;
    };
    const auto ignore = [](const DownloadProgress&) {
    };

    worker.run(job("a.bin"), f.profile, ignore);
    worker.run(job("b.bin"), f.profile, ignore);
    EXPECT_EQ(f.server->connectionCount(), 1u);
    EXPECT_EQ(f.pool->idleCount(f.instance), 1u);

    // A refusal is an answer and not a lost connection, so no replacement is tried and the attempt
    // fails. Its session is not kept either, although it could still answer.
    f.server->fail(FakeOperation::openFile, "/pub/a.bin", RemoteError::permissionDenied());
    EXPECT_THROW(worker.run(job("a.bin"), f.profile, ignore), RemoteError);
    EXPECT_EQ(f.pool->idleCount(f.instance), 0u) << "a session that failed is closed";

    // Holding the attributes request makes sure the stop arrives while the attempt is under way.
    // The gate is not released afterwards, so it is the stop that has to end the attempt.
    const auto gate = f.server->block(FakeOperation::attributes);
    std::stop_source stop;
    auto cancelled = std::async(std::launch::async,
                                [&] { worker.run(job("b.bin"), f.profile, ignore, stop.get_token()); });
    ASSERT_TRUE(gate->waitForArrivals(1));
    stop.request_stop();
    EXPECT_THROW(cancelled.get(), std::exception);
    EXPECT_EQ(f.pool->idleCount(f.instance), 0u) << "a cancelled attempt's session is closed";
    EXPECT_EQ(f.open(), 0u);
}

// What a server that limits a user's sessions counts of the pool's: every session of any instance of the
// account, from the request that logs it in until it closes, kept ones included.
TEST(SessionPoolTest, SessionsHoldTheirPlaceAtTheAccountFromTheRequestUntilTheyClose) {
    PoolFixture f;
    ConnectionProfile otherAccount = f.profile;
    otherAccount.username = "someone-else";
    const UUID otherInstance = UUID::random();
    // Logins are held here, so take() has to run on another thread while the test counts the place
    // of an unfinished one.
    const auto gate = f.server->block(FakeOperation::connect);
    auto logging = std::async(std::launch::async, [&] { return f.pool->take(f.instance, f.profile); });
    ASSERT_TRUE(gate->waitForArrivals(1));
    EXPECT_EQ(f.pool->sessionsHeld(f.profile), 1u) << "a login under way holds its place";
    gate->release();
    const auto first = logging.get();
    const auto second = f.pool->take(otherInstance, f.profile);
    EXPECT_EQ(f.pool->sessionsHeld(f.profile), 2u) << "an instance of the same account shares its places";
    EXPECT_EQ(f.pool->sessionsHeld(otherAccount), 0u);

    f.pool->giveBack(first);
    EXPECT_EQ(f.pool->sessionsHeld(f.profile), 2u) << "a kept session still holds its place";
    // Closed directly instead of being given back: the place is freed by the close itself. The one
    // still held belongs to the kept first session.
    second->close();
    EXPECT_EQ(f.pool->sessionsHeld(f.profile), 1u);

    // A refused login gives up its place, and the places kept for other instances go to the one refused.
    f.server->setSessionLimit(1);
    // The kept session of the first instance fills the server's only place, so this login is
    // refused. Both counts then fall to zero, since the refusal also closes that kept session.
    EXPECT_THROW(f.pool->take(otherInstance, f.profile), RemoteError);
    EXPECT_EQ(f.pool->sessionsHeld(f.profile), 0u);
    EXPECT_EQ(f.open(), 0u);
    // The same call now succeeds because the server's single place is free.
    const auto next = f.pool->take(otherInstance, f.profile);
    EXPECT_EQ(f.pool->sessionsHeld(f.profile), 1u);
    next->close();
    EXPECT_EQ(f.pool->sessionsHeld(f.profile), 0u);
}

TEST(SessionPoolTest, TheCoordinatorClosesKeptSessionsOfChangedAndRetiredInstances) {
    CoordinatorFixture c;
    PoolFixture f;
    TransferCoordinatorSettings settings;
    settings.sessions = f.pool;
    auto coordinator = std::make_unique<TransferCoordinator>(c.queue, c.worker, settings);
    const UUID id = c.instance.id;
    // Leaves one kept session for the instance before each change, so that a count of 0 afterwards
    // must come from that change.
    const auto keep = [&] {
        f.cycle(id, c.instance.profile);
        ASSERT_EQ(f.pool->idleCount(id), 1u);
    };

    keep();
    c.queue->setConcurrencyLimit(2, id);
    EXPECT_EQ(f.pool->idleCount(id), 1u) << "a limit change alone keeps them";
    ConnectionProfile renamed = c.instance.profile;
    renamed.name = "Renamed";
    c.queue->updateProfile(renamed);
    EXPECT_EQ(f.pool->idleCount(id), 0u);

    // The fixture's copy of the instance has to follow the queue's new profile, because keep()
    // takes its sessions with that copy.
    c.instance.profile = renamed;
    keep();
    coordinator->networkChanged();
    EXPECT_EQ(f.pool->idleCount(id), 0u);

    keep();
    c.queue->removeInstance(id);
    EXPECT_EQ(f.pool->idleCount(id), 0u);
    // Covers every session the server has seen, so those from the earlier rounds are closed too
    // and not merely dropped from the pool.
    EXPECT_EQ(f.open(), 0u);
}

} // namespace
} // namespace quillmere::testing
