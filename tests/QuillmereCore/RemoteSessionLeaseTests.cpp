/*
 * Checks how a lease opens a session on demand, keeps it for later callers and gives it up.
 * Closing ends the current session but lets the lease connect again, while aborting is final, even
 * for a connection still being made. The fake server counts connections and can hold a call at a
 * gate, which lets the tests place an abort exactly in the middle of it.
 */
#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereCore/RemoteSessionLease.h"
#include "support/FakeRemoteSession.h"

#include <future>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::FakeOperation;
using testing::FakeRemoteServer;
using testing::FakeRemoteSession;

ConnectionProfile profile() {
    ConnectionProfile profile;
    profile.host = "fake.test";
    return profile;
}

TEST(RemoteSessionLeaseTest, ConnectsOnceAndHandsOutTheSameSession) {
    auto server = std::make_shared<FakeRemoteServer>();
    RemoteSessionLease lease(profile(), server->connector());
    auto first = lease.session();
    auto second = lease.session();
    EXPECT_EQ(first, second);
    EXPECT_EQ(server->connectionCount(), 1u);
    EXPECT_EQ(server->sessions().front()->profile().host, "fake.test");

    // After close the lease must forget the session, not hand out the closed one, so the next call
    // makes a second connection.
    lease.close();
    EXPECT_TRUE(server->sessions().front()->isClosed());
    auto third = lease.session();
    EXPECT_NE(third, first);
    EXPECT_EQ(server->connectionCount(), 2u);
}

TEST(RemoteSessionLeaseTest, ConnectorFailuresPassThrough) {
    auto server = std::make_shared<FakeRemoteServer>();
    // The failure is set for one connect only. The lease must pass it on unchanged and not
    // remember it, so that a later call can succeed.
    server->fail(FakeOperation::connect, "", RemoteError::authenticationFailed());
    RemoteSessionLease lease(profile(), server->connector());
    try {
        lease.session();
        FAIL() << "connected";
    } catch (const RemoteError& error) {
        EXPECT_EQ(error.errorCase(), RemoteError::Case::authenticationFailed);
    }
    EXPECT_NO_THROW(lease.session()); // the failure was scripted once
}

TEST(RemoteSessionLeaseTest, AbortWhileConnectingDiscardsTheLateSession) {
    auto server = std::make_shared<FakeRemoteServer>();
    auto gate = server->block(FakeOperation::connect);
    RemoteSessionLease lease(profile(), server->connector());
    auto attempt = std::async(std::launch::async, [&] { return lease.session(); });
    // Waits until the other thread is really inside connect. Without this the abort could come
    // first, and the late-session path would not be tested.
    ASSERT_TRUE(gate->waitForArrivals(1));

    lease.abort();
    gate->release();
    EXPECT_THROW(attempt.get(), CancellationError);
    ASSERT_EQ(server->connectionCount(), 1u);
    // The connection did complete after the abort, so a session exists that no caller will
    // receive. The lease has to abort and close it itself, or it would stay open.
    const auto late = server->sessions().front();
    EXPECT_TRUE(late->isAborted());
    EXPECT_TRUE(late->isClosed());
    // An aborted lease refuses at once; the unchanged count shows that it did not even try to
    // connect.
    EXPECT_THROW(lease.session(), CancellationError);
    EXPECT_EQ(server->connectionCount(), 1u);
}

TEST(RemoteSessionLeaseTest, AbortCutsTheHeldSessionAndItsWaitingCalls) {
    auto server = std::make_shared<FakeRemoteServer>();
    server->addDirectory("/pub");
    auto gate = server->block(FakeOperation::listDirectory, "/pub");
    RemoteSessionLease lease(profile(), server->connector());
    auto session = lease.session();
    auto listing = std::async(std::launch::async, [&] { return session->listDirectory("/pub"); });
    ASSERT_TRUE(gate->waitForArrivals(1));

    lease.abort();
    // Abort, like close further down, is called twice to show that repeating it does no harm.
    lease.abort();
    // The gate is never released here, so the listing can end only because the abort cuts it off.
    // The waiting call fails with RemoteError, not with the CancellationError that session()
    // throws.
    EXPECT_THROW(listing.get(), RemoteError);
    EXPECT_TRUE(lease.isAborted());
    EXPECT_TRUE(server->sessions().front()->isAborted());
    lease.close();
    lease.close();
    EXPECT_TRUE(server->sessions().front()->isClosed());
}

} // namespace
} // namespace quillmere
