/*
 * Tests how calls waiting on an SFTP connection end when it is aborted, cancelled, timed out or
 * lost. A scripted peer typically answers a file opening and then falls silent, which leaves reads
 * and listings pending; the test then triggers one kind of cut and compares how the calls fail. A
 * call that is cancelled or times out reports that cause, while others sharing the connection
 * report a disconnect. Log records are checked too, since their level tells a deliberate cut from
 * a loss.
 */
#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereSFTP/ChannelControl.h"
#include "QuillmereSFTP/ConnectionChannel.h"
#include "QuillmereSFTP/SFTPDiagnostics.h"
#include "QuillmereSFTP/SFTPSession.h"
#include "SFTPTestPeer.h"
#include "SFTPTestSupport.h"

#include <gtest/gtest.h>
#include <memory>
#include <sys/socket.h>
#include <thread>

namespace quillmere::testing {
namespace {

using namespace std::chrono_literals;
using sftp::PacketType;

// Far below any time limit of the client; generous for sanitizer builds on a busy machine.
constexpr auto prompt = 5s;

// How one call ended. A call that returns sets `succeeded`; an exception of another type gives no
// outcome, as `outcomeOf` lets it through and the test fails.
struct Outcome {
    std::optional<RemoteError::Case> remoteError;
    bool cancelled = false;
    bool succeeded = false;
};

template <class Function>
Outcome outcomeOf(Function&& function) {
    Outcome outcome;
    try {
        function();
        outcome.succeeded = true;
    } catch (const RemoteError& error) {
        outcome.remoteError = error.errorCase();
    } catch (const CancellationError&) {
        outcome.cancelled = true;
    }
    return outcome;
}

// A server that answers the handshake and opening files, then never answers again.
// Answers the opening of a file (the OPEN and the STAT that goes with it), then nothing more.
void stallAfterOpen(SFTPTestPeer& peer) {
    // The file is 2 MiB, exactly 32 pieces of 65536 bytes, so 32 such reads cover it without going
    // past its end.
    peer.addFile("/file.bin", Bytes(1 << 21));
    peer.addDirectory("/data", {{{"a", {}}}});
    auto opening = std::make_shared<bool>(false); // the handler is called through copies
    peer.setHandler([&peer, opening](const PeerRequest& request) {
        // `opening` holds whether the previous request was an OPEN. After OPEN and then STAT both
        // are answered and the flag drops, so a later STAT on its own is left hanging.
        if (request.type == PacketType::open || (*opening && request.type == PacketType::stat)) {
            peer.answerFromFiles(request);
        }
        *opening = request.type == PacketType::open;
    });
}

TEST(SFTPAbort, FailsAListingAnd32WaitingReadsAtOnceAndLaterCallsSendNothing) {
    SFTPTestPeer peer;
    stallAfterOpen(peer);
    PeerConnection connection(peer);
    auto file = connection.session->openFile("/file.bin");

    std::vector<std::future<Bytes>> reads;
    for (std::uint64_t piece = 0; piece < 32; ++piece) {
        reads.push_back(file->read(piece * 65536, 65536));
    }
    auto listing = std::async(std::launch::async,
                              [&] { return outcomeOf([&] { connection.session->listDirectory("/data"); }); });
    ASSERT_TRUE(peer.waitForRequests(1 + 32 + 1));

    const auto start = std::chrono::steady_clock::now();
    connection.session->abort();
    for (auto& read : reads) {
        ASSERT_EQ(read.wait_for(prompt), std::future_status::ready);
        EXPECT_EQ(outcomeOf([&] { read.get(); }).remoteError, RemoteError::Case::disconnected);
    }
    ASSERT_EQ(listing.wait_for(prompt), std::future_status::ready);
    EXPECT_EQ(listing.get().remoteError, RemoteError::Case::disconnected);
    // Each wait above may take up to `prompt` on its own; this bounds the time for all 33 calls
    // together.
    EXPECT_LT(std::chrono::steady_clock::now() - start, prompt);

    // Repeating abort and close must neither throw nor report the close again; the single `Socket
    // closed` record expected below depends on it.
    connection.session->abort();
    connection.session->close();
    connection.session->close();
    // Taken after the closes, so that the count compared below covers just the two late calls and
    // the closing of the file.
    const auto sent = peer.requestCount();
    EXPECT_EQ(outcomeOf([&] { connection.session->attributes("/file.bin"); }).remoteError,
              RemoteError::Case::disconnected);
    EXPECT_EQ(outcomeOf([&] { file->read(0, 10).get(); }).remoteError, RemoteError::Case::disconnected);
    file->close();
    EXPECT_EQ(peer.requestCount(), sent);

    EXPECT_TRUE(connection.channel->isClosed());
    // The application's own cut fails what waited: no failure of the server's.
    const auto readFailures = connection.log->matching(" operation=read path=/file.bin ");
    EXPECT_EQ(readFailures.size(), 32u + 1u); // and the read after the cut
    for (const auto& failure : readFailures) {
        EXPECT_EQ(failure.level, LogLevel::debug) << failure.message;
        EXPECT_NE(failure.message.find(" raw=SFTPError.connectionClosed"), std::string::npos);
    }
    const auto closed = connection.log->matching("Socket closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].level, LogLevel::debug);
    EXPECT_EQ(closed[0].message, "session=" + connection.diagnostics->id().uuidString() +
                                     " Socket closed after cancellation/close");
}

TEST(SFTPAbort, AbortFromManyThreadsAtOnceIsHarmless) {
    SFTPTestPeer peer;
    stallAfterOpen(peer);
    PeerConnection connection(peer);
    auto file = connection.session->openFile("/file.bin");
    auto read = file->read(0, 65536);
    std::vector<std::jthread> threads;
    for (int index = 0; index < 8; ++index) {
        threads.emplace_back([&] {
            connection.session->abort();
            connection.control->abort();
        });
    }
    // Destroying a `jthread` joins it, so all the aborts are over before the outcome is checked.
    threads.clear();
    EXPECT_EQ(outcomeOf([&] { read.get(); }).remoteError, RemoteError::Case::disconnected);
    EXPECT_TRUE(connection.control->aborted());
}

TEST(SFTPCancellation, CancellingTheCallerCutsTheConnectionAndReportsCancellation) {
    SFTPTestPeer peer;
    stallAfterOpen(peer);
    PeerConnection connection(peer);
    auto file = connection.session->openFile("/file.bin");
    auto read = file->read(0, 65536);

    std::stop_source stop;
    auto listing = std::async(std::launch::async, [&] {
        return outcomeOf([&] { connection.session->listDirectory("/data", stop.get_token()); });
    });
    ASSERT_TRUE(peer.waitForRequests(1 + 1 + 1));
    // The stop comes from this thread while the listing waits in another, so it has to end a wait
    // in progress rather than be noticed on entry.
    stop.request_stop();

    ASSERT_EQ(listing.wait_for(prompt), std::future_status::ready);
    // The caller that was stopped sees the cancellation itself, not the disconnect that it causes
    // for others.
    EXPECT_TRUE(listing.get().cancelled);
    // The cut is shared by everything on the connection.
    EXPECT_EQ(outcomeOf([&] { read.get(); }).remoteError, RemoteError::Case::disconnected);
    const auto failures = connection.log->matching("operation=list directory=/data ");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].level, LogLevel::debug);
    EXPECT_NE(failures[0].message.find(" raw=CancellationError"), std::string::npos);
}

TEST(SFTPCancellation, AnAlreadyCancelledCallerSendsNothing) {
    SFTPTestPeer peer;
    PeerConnection connection(peer);
    std::stop_source stop;
    stop.request_stop();
    const auto sent = peer.requestCount();
    EXPECT_TRUE(outcomeOf([&] { connection.session->canonicalPath(".", stop.get_token()); }).cancelled);
    EXPECT_EQ(peer.requestCount(), sent);
    // Even with nothing sent, the early cancellation still cuts the connection.
    EXPECT_TRUE(connection.control->aborted());
}

TEST(SFTPDeadline, AStalledServerFailsTheOldestRequestAtTheLimitAndCutsTheRest) {
    constexpr auto limit = 300ms;
    SFTPTestPeer peer;
    stallAfterOpen(peer);
    PeerConnection connection(peer, limit);
    auto file = connection.session->openFile("/file.bin");

    // Started before the first read, so `elapsed` cannot come out shorter than that read's own
    // wait, and the lower bound of 300 ms holds.
    const auto start = std::chrono::steady_clock::now();
    auto first = file->read(0, 65536);
    // The 50 ms gap makes the first read clearly the oldest. The second could not reach a limit of
    // its own before 350 ms, so when the first expires at 300 ms it ends through the cut, as a
    // disconnect.
    std::this_thread::sleep_for(50ms);
    auto second = file->read(65536, 65536);
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(outcomeOf([&] { first.get(); }).remoteError, RemoteError::Case::timedOut);
    EXPECT_EQ(outcomeOf([&] { second.get(); }).remoteError, RemoteError::Case::disconnected);
    EXPECT_GE(elapsed, limit);
    EXPECT_LT(elapsed, limit + 2s);

    const std::string prefix = "session=" + connection.diagnostics->id().uuidString() + " ";
    const auto expiries = connection.log->matching("Operation deadline expired after ");
    ASSERT_EQ(expiries.size(), 1u);
    EXPECT_EQ(expiries[0].level, LogLevel::info);
    EXPECT_EQ(expiries[0].message, prefix + "Operation deadline expired after 0.300 s");
    // `offset=0 length=` leaves out the second read, whose offset is 65536, so one record is
    // expected.
    const auto failures = connection.log->matching("operation=read path=/file.bin offset=0 length=65536 ");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].message.find(" stage=ready "), std::string::npos);
    EXPECT_NE(failures[0].message.find(" raw=RemoteError.timedOut"), std::string::npos);
    EXPECT_TRUE(connection.control->aborted());
}

TEST(SFTPDeadline, ASessionOperationTimesOutToo) {
    SFTPTestPeer peer;
    stallAfterOpen(peer);
    PeerConnection connection(peer, 200ms);
    // No file was opened first, so the peer's handler leaves this request unanswered and the 200
    // ms limit ends it.
    EXPECT_EQ(outcomeOf([&] { connection.session->attributes("/file.bin"); }).remoteError,
              RemoteError::Case::timedOut);
}

TEST(SFTPDeadline, ASlowButSteadyServerCompletesAWindowLongerThanTheLimit) {
    // 32 reads answered one every 40 ms take about 1.3 s; each waits a tenth of the 400 ms limit after
    // becoming the oldest.
    constexpr auto limit = 400ms;
    SFTPTestPeer peer;
    Bytes contents(32 * 4096);
    for (std::size_t index = 0; index < contents.size(); ++index) {
        // The 4096 bytes of a piece are not a multiple of the 253-byte pattern, so piece 0 starts
        // with 0 and piece 1 with 48; pieces joined in the wrong order would show.
        contents[index] = std::uint8_t(index % 253);
    }
    peer.addFile("/file.bin", contents);
    peer.setHandler([&peer](const PeerRequest& request) {
        if (request.type == PacketType::read) {
            std::this_thread::sleep_for(40ms);
        }
        peer.answerFromFiles(request);
    });
    PeerConnection connection(peer, limit);
    auto file = connection.session->openFile("/file.bin");

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::future<Bytes>> reads;
    for (std::uint64_t piece = 0; piece < 32; ++piece) {
        reads.push_back(file->read(piece * 4096, 4096));
    }
    Bytes joined;
    for (auto& read : reads) {
        const auto bytes = read.get();
        joined.insert(joined.end(), bytes.begin(), bytes.end());
    }
    // Shows that the window did outlast the limit: about 32 * 40 ms = 1280 ms against 800 ms.
    // Otherwise the missing expiry below would prove nothing.
    EXPECT_GT(std::chrono::steady_clock::now() - start, 2 * limit);
    EXPECT_EQ(joined, contents);
    EXPECT_TRUE(connection.log->matching("deadline expired").empty());
}

TEST(SFTPConnectionLoss, AServerThatGoesAwayFailsEverythingAndIsLoggedAsALoss) {
    SFTPTestPeer peer;
    stallAfterOpen(peer);
    PeerConnection connection(peer);
    auto file = connection.session->openFile("/file.bin");
    auto read = file->read(0, 65536);
    ASSERT_TRUE(peer.waitForRequests(2));
    peer.disconnect();

    EXPECT_EQ(outcomeOf([&] { read.get(); }).remoteError, RemoteError::Case::disconnected);
    // The `Socket closed` record is read next, so the close must be complete first.
    connection.channel->waitUntilClosed();
    const auto closed = connection.log->matching("Socket closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].level, LogLevel::warning);
    EXPECT_EQ(closed[0].message,
              "session=" + connection.diagnostics->id().uuidString() + " Socket closed by peer during ready");
}

TEST(ChannelControl, AChannelAttachedAfterAnAbortIsCutTheMomentItArrives) {
    ChannelControl control(nullptr);
    control.waitUntilClosed(); // no channel: returns at once
    control.abort();
    auto channel = std::make_shared<ConnectionChannel>();
    int pair[2];
    // One end goes to the channel and the other stays with the test, which can then see what the
    // channel does to its socket.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    FileDescriptor other(pair[1]);
    channel->attachSocket(FileDescriptor(pair[0]));
    control.attach(channel);
    EXPECT_TRUE(channel->isCut());
    char byte = 0;
    // Zero means end of stream. With `MSG_DONTWAIT` a socket that was not shut down would give -1
    // instead of blocking the test.
    EXPECT_EQ(::recv(other.get(), &byte, 1, MSG_DONTWAIT), 0); // the far end sees the shutdown
}

} // namespace
} // namespace quillmere::testing
