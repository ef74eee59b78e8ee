/*
 * Checks the in-memory server, session and credential store that stand in for real ones, along
 * with requireCredential. The server owns the file tree, the scripted failures, the gates and the
 * read log; sessions and open files consult it, so a test can change the server after connecting
 * and see the effect. Concurrency is steered with gates: a test blocks an operation, starts it,
 * waits for its arrival and then releases, aborts, closes or cancels. Waiting for the arrival
 * keeps the outcome independent of thread timing.
 */
#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/CredentialReader.h"
#include "QuillmereCore/KeychainError.h"
#include "QuillmereCore/RemoteError.h"
#include "support/FakeRemoteSession.h"
#include "support/InMemoryCredentialStore.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::FakeOperation;
using testing::FakeReadRecord;
using testing::FakeRemoteServer;

// Runs the call and returns the case of the RemoteError it throws. Without an error it records a
// test failure and returns a placeholder, so the test goes on; other exception types pass through.
RemoteError::Case caseOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const RemoteError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no RemoteError";
    return RemoteError::Case::invalidResponse;
}

// For calls that deliver their error through a future. It consumes the future, so it works once
// per future.
template <typename T>
RemoteError::Case caseOf(std::future<T>& future) {
    return caseOf([&] { future.get(); });
}

class FakeRemoteSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        server->addFile("/home/user/notes.txt", bytesOf("0123456789"), Date{100});
        server->addDirectory("/home/user/docs");
        server->addItem("/home/user/link", RemoteEntryKind::symbolicLink);
        // The last argument marks the date as approximate, which later keeps it out of the file
        // version.
        server->addFile("/pub/approx.bin", bytesOf("abc"), Date{200}, true);
        session = server->connect();
    }

    std::shared_ptr<FakeRemoteServer> server = std::make_shared<FakeRemoteServer>("/home/user");
    std::shared_ptr<testing::FakeRemoteSession> session;
};

TEST_F(FakeRemoteSessionTest, ServesTheTreeLikeAServer) {
    EXPECT_EQ(session->canonicalPath("."), "/home/user");
    EXPECT_EQ(session->canonicalPath("docs/../docs"), "/home/user/docs");
    EXPECT_EQ(caseOf([&] { session->canonicalPath("/missing"); }), RemoteError::Case::fileNotFound);

    auto entries = session->listDirectory("/home/user/");
    // Sorted by name so that the indexes below do not depend on the listing order.
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], (RemoteEntry{"docs", "/home/user/docs", RemoteEntryKind::directory, std::nullopt,
                                       std::nullopt}));
    EXPECT_EQ(entries[1], (RemoteEntry{"link", "/home/user/link", RemoteEntryKind::symbolicLink, std::nullopt,
                                       std::nullopt}));
    EXPECT_EQ(entries[2],
              (RemoteEntry{"notes.txt", "/home/user/notes.txt", RemoteEntryKind::file, 10, Date{100}}));
    EXPECT_EQ(session->listDirectory(".").front().path, "./docs"); // child of the path as given

    // Size 3 is kept, but the approximate date is left out, as it could not reliably show a
    // change.
    EXPECT_EQ(session->attributes("/pub/approx.bin").fileVersion(), (RemoteFileVersion{3, std::nullopt}));
    EXPECT_EQ(caseOf([&] { session->listDirectory("/home/user/notes.txt"); }),
              RemoteError::Case::unsupportedFile);
    EXPECT_EQ(caseOf([&] { session->openFile("/home/user/docs"); }), RemoteError::Case::unsupportedFile);
    EXPECT_EQ(caseOf([&] { session->openFile("/nothing"); }), RemoteError::Case::fileNotFound);
}

TEST_F(FakeRemoteSessionTest, ReadsShortAndPastTheEndAndRecordsEveryRequest) {
    // Caps one answer at 4 bytes, so asking for 100 at offset 0 gives "0123". At offset 8 only 2
    // of the 10 bytes remain, and at offset 10 the result is empty and no error.
    server->setMaximumReadLength(4);
    auto file = session->openFile("notes.txt");
    EXPECT_TRUE(file->supportsConcurrentReads());
    EXPECT_EQ(stringOf(file->read(0, 100).get()), "0123");
    EXPECT_EQ(stringOf(file->read(8, 100).get()), "89");
    EXPECT_TRUE(file->read(10, 5).get().empty());
    // The log holds the resolved path and the length asked for, 100, not the 4 bytes delivered.
    EXPECT_EQ(server->reads(), (std::vector<FakeReadRecord>{{"/home/user/notes.txt", 0, 100},
                                                            {"/home/user/notes.txt", 8, 100},
                                                            {"/home/user/notes.txt", 10, 5}}));

    EXPECT_EQ(file->attributes(), (RemoteFileVersion{10, Date{100}}));
    // An open file looks its path up again, so replacing the content shows in its attributes at
    // once.
    server->addFile("/home/user/notes.txt", bytesOf("changed"), Date{101});
    EXPECT_EQ(file->attributes(), (RemoteFileVersion{7, Date{101}}));
    // Removing a directory takes the files below it along.
    server->remove("/home/user");
    EXPECT_EQ(caseOf([&] { file->attributes(); }), RemoteError::Case::fileNotFound);
}

TEST_F(FakeRemoteSessionTest, ScriptedFailuresMatchPathOffsetAndCount) {
    // Fails twice and then expires. The two listings below spell the path differently, but both
    // resolve to this one and use up a count each.
    server->fail(FakeOperation::listDirectory, "/home/user/docs", RemoteError::permissionDenied(), 2);
    // No count means that the failure repeats for good, but only for reads that start at offset 4.
    server->failRead("/home/user/notes.txt", 4, RemoteError::timedOut(), std::nullopt);
    // An empty path matches any file, and without a count the failure happens once.
    server->fail(FakeOperation::fileAttributes, "", RemoteError::disconnected());

    EXPECT_EQ(caseOf([&] { session->listDirectory("docs"); }), RemoteError::Case::permissionDenied);
    EXPECT_EQ(caseOf([&] { session->listDirectory("/home/user/docs"); }),
              RemoteError::Case::permissionDenied);
    EXPECT_NO_THROW(session->listDirectory("docs"));

    auto file = session->openFile("notes.txt");
    EXPECT_EQ(file->read(0, 4).get().size(), 4u);
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto failing = file->read(4, 4);
        EXPECT_EQ(caseOf(failing), RemoteError::Case::timedOut);
    }
    EXPECT_EQ(caseOf([&] { file->attributes(); }), RemoteError::Case::disconnected);
    EXPECT_NO_THROW(file->attributes());
}

TEST_F(FakeRemoteSessionTest, AbortFailsWaitingCallsPromptlyAndEveryLaterOne) {
    auto listGate = server->block(FakeOperation::listDirectory, "/home/user/docs");
    auto readGate = server->blockRead("/home/user/notes.txt");
    auto file = session->openFile("notes.txt");
    auto pendingRead = file->read(0, 4);
    auto pendingList = std::async(std::launch::async, [&] { return session->listDirectory("docs"); });
    // Both calls must be parked before the abort; otherwise it could hit calls that have not
    // started, and the test would no longer cover waking a waiting one.
    ASSERT_TRUE(listGate->waitForArrivals(1));
    ASSERT_TRUE(readGate->waitForArrivals(1));
    EXPECT_EQ(pendingRead.wait_for(20ms), std::future_status::timeout);

    // The time limit shows that abort itself wakes the waiting calls, since neither gate is ever
    // released.
    const auto started = std::chrono::steady_clock::now();
    session->abort();
    EXPECT_EQ(caseOf(pendingList), RemoteError::Case::disconnected);
    EXPECT_EQ(caseOf(pendingRead), RemoteError::Case::disconnected);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

    // A second abort changes nothing, and from here on even calls without a gate fail as
    // disconnected.
    session->abort();
    EXPECT_EQ(caseOf([&] { session->canonicalPath("."); }), RemoteError::Case::disconnected);
    EXPECT_EQ(caseOf([&] { session->openFile("notes.txt"); }), RemoteError::Case::disconnected);
    EXPECT_EQ(caseOf([&] { file->attributes(); }), RemoteError::Case::disconnected);
    auto later = file->read(0, 4);
    EXPECT_EQ(caseOf(later), RemoteError::Case::disconnected);
    // Closing after an abort must still work, as cleanup code may do both.
    session->close();
    file->close();
    EXPECT_TRUE(session->isAborted());
    EXPECT_TRUE(session->isClosed());
}

TEST_F(FakeRemoteSessionTest, ReleasedGateAnswersParkedReadsAndClosingAFileFailsThem) {
    // The gate holds only reads at offset 4, so the read at 0 finishes while the other one waits.
    auto gate = server->blockRead("/home/user/notes.txt", 4);
    auto file = session->openFile("notes.txt");
    auto first = file->read(0, 4);
    auto parked = file->read(4, 4);
    EXPECT_EQ(stringOf(first.get()), "0123");
    ASSERT_TRUE(gate->waitForArrivals(1));
    gate->release();
    EXPECT_EQ(stringOf(parked.get()), "4567");

    // Without an offset the gate catches any read of this file.
    auto secondGate = server->blockRead("/home/user/notes.txt");
    auto waiting = file->read(8, 2);
    ASSERT_TRUE(secondGate->waitForArrivals(1));
    file->close();
    EXPECT_EQ(caseOf(waiting), RemoteError::Case::disconnected);
    // Closing a file fails its own waiting reads but leaves the session usable.
    EXPECT_FALSE(session->isAborted());
}

TEST_F(FakeRemoteSessionTest, StopRequestEndsAWaitingCallWithCancellation) {
    auto gate = server->block(FakeOperation::attributes);
    std::stop_source stop;
    // Runs on another thread because the call blocks at the gate while this thread requests the
    // stop.
    auto call =
        std::async(std::launch::async, [&] { return session->attributes("notes.txt", stop.get_token()); });
    ASSERT_TRUE(gate->waitForArrivals(1));
    stop.request_stop();
    // Cancellation has its own exception type, so callers can tell it from a lost connection.
    EXPECT_THROW(call.get(), CancellationError);
    EXPECT_FALSE(session->isAborted());
}

TEST_F(FakeRemoteSessionTest, FileWithoutConcurrentReadsReportsOverlapAndBackwardReads) {
    server->setSupportsConcurrentReads(false);
    auto file = session->openFile("notes.txt");
    EXPECT_FALSE(file->supportsConcurrentReads());

    EXPECT_EQ(stringOf(file->read(0, 4).get()), "0123");
    EXPECT_EQ(stringOf(file->read(4, 4).get()), "4567");
    EXPECT_EQ(server->readOrderViolations(), 0u);

    // The previous read ended at 8, so starting at 2 goes backwards. The fake reports this as a
    // test failure, which the macro expects and absorbs from whichever thread raises it.
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(file->read(2, 2).get(), "before the end of the previous one");
    auto gate = server->blockRead("/home/user/notes.txt");
    auto blocked = file->read(8, 1);
    ASSERT_TRUE(gate->waitForArrivals(1));
    // Offset 9 is exactly where the blocked read of one byte at 8 ends, so the overlap in time is
    // the only rule broken here.
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(file->read(9, 1), "while another is in flight");
    EXPECT_EQ(server->readOrderViolations(), 2u);
    gate->release();
    EXPECT_EQ(stringOf(blocked.get()), "8");
}

TEST_F(FakeRemoteSessionTest, ConnectorMakesIndependentSessionsAndHonoursConnectScripts) {
    ConnectionProfile profile;
    profile.host = "other.test";
    // For connect the script's path is matched against the profile's host. It fails once, so the
    // second attempt gets through.
    server->fail(FakeOperation::connect, "other.test", RemoteError::timedOut());
    auto connect = server->connector();
    EXPECT_EQ(caseOf([&] { connect(profile, {}); }), RemoteError::Case::timedOut);
    auto second = connect(profile, {});
    // Aborting the fixture's session must not reach the one made by the connector.
    session->abort();
    EXPECT_NO_THROW(second->listDirectory("/"));
    // Counts the connection from SetUp and the second attempt; the one that timed out is not
    // included.
    EXPECT_EQ(server->connectionCount(), 2u);
}

TEST(InMemoryCredentialStoreTest, ReadsSavedCredentialsAndScriptedFailures) {
    testing::InMemoryCredentialStore store;
    const UUID id = UUID::random();
    EXPECT_FALSE(store.read(id));
    store.save(ConnectionCredential::privateKey(bytesOf("key"), "phrase"), id);
    auto credential = store.read(id);
    ASSERT_TRUE(credential && credential->isPrivateKey());
    EXPECT_EQ(credential->privateKeyValue()->passphrase, "phrase");
    store.failReads(KeychainError(KeychainError::interactionNotAllowed));
    EXPECT_THROW(store.read(id), KeychainError);
    store.stopFailing();
    store.remove(id);
    EXPECT_FALSE(store.read(id));
    // Four reads: before saving, after saving, the one that threw, and after removal. A failing
    // read counts too.
    EXPECT_EQ(store.readCount(), 4u);
}

TEST(RequireCredentialTest, MissingOrUnavailableCredentialsAreMissingOtherFailuresPassThrough) {
    testing::InMemoryCredentialStore store;
    const UUID id = UUID::random();
    EXPECT_EQ(caseOf([&] { requireCredential(store, id); }), RemoteError::Case::credentialsMissing);
    store.save(ConnectionCredential::password("pw"), id);
    EXPECT_EQ(requireCredential(store, id), ConnectionCredential::password("pw"));

    // A store that is unavailable or may not ask the user is treated like a missing credential.
    for (auto status : {KeychainError::notAvailable, KeychainError::interactionNotAllowed}) {
        store.failReads(KeychainError(status));
        EXPECT_EQ(caseOf([&] { requireCredential(store, id); }), RemoteError::Case::credentialsMissing)
            << status;
    }
    // A decoding failure means that the entry exists but cannot be read, so it must arrive
    // unchanged and not be reported as missing.
    store.failReads(KeychainError(KeychainError::decode));
    try {
        requireCredential(store, id);
        ADD_FAILURE() << "no failure";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.status(), KeychainError::decode);
    }
    // Cancellation passes through as well, so a stopped operation is not mistaken for absent
    // credentials.
    store.failReads(CancellationError());
    EXPECT_THROW(requireCredential(store, id), CancellationError);
}

} // namespace
} // namespace quillmere
