/*
 * Drives the C interface around libcurl directly, without the C++ classes above it. A request is
 * created with its URL, login and commands, but it connects only when it is first read; reads then
 * report success, a timeout, a cancellation or another failure as a code. The tests use scripted
 * peers to provoke the failures and time how soon a read returns. The last one follows connection
 * slots as requests take them from a share and give them back.
 */
#include "FTPSScriptedPeer.h"
#include "QuillmereFTPS/FTPSCurl.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::FTPSScriptedPeer;
using Clock = std::chrono::steady_clock;

struct RequestDeleter {
    void operator()(FTPSCurlRequest* request) const { ftps_request_destroy(request); }
};
using Request = std::unique_ptr<FTPSCurlRequest, RequestDeleter>;
// Releasing gives up this owner's hold only. A request made with the share keeps it alive until
// that request is destroyed, as the last test relies on.
struct ShareDeleter {
    void operator()(FTPSCurlShare* share) const { ftps_share_release(share); }
};
using Share = std::unique_ptr<FTPSCurlShare, ShareDeleter>;

// Builds a request for a single command and sends nothing yet. Without a share it stands alone;
// with one it takes a slot there until it is destroyed.
Request makeRequest(std::uint16_t port, std::int64_t timeoutMilliseconds, FTPSCurlShare* share = nullptr) {
    const std::string url = "ftp://127.0.0.1:" + std::to_string(port) + "//";
    const char* const commands[] = {"*PWD"};
    return Request(ftps_request_create(url.c_str(), "alice", "secret", FTPS_MODE_COMMANDS, 0,
                                       timeoutMilliseconds, nullptr, commands, 1, nullptr, nullptr, share));
}

TEST(FTPSCurlTrace, CommandsAreLabelledByNameWithoutArguments) {
    // A name counts only if it is known, in capitals and complete, with its end visible. "PASSWORD
    // x" must not match PASS, and "PWD" without its line end is not taken as complete. Everything
    // else becomes "command", so unknown text such as the SITE line never reaches the trace.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"PASS correct horse battery staple\r\n", "PASS"},
        {"USER alice\r\n", "USER"},
        {"PASV\r\n", "PASV"},
        {"PWD\r\n", "PWD"},
        {"PBSZ 0\r\n", "PBSZ"},
        {"RETR /secret/plans.txt\r\n", "RETR"},
        {"SITE CHMOD 600 x\r\n", "command"},
        {"PASSWORD x\r\n", "command"},
        {"PWD", "command"},
        {"pwd\r\n", "command"},
        {"", "command"},
    };
    for (const auto& [line, label] : cases) {
        EXPECT_STREQ(ftps_trace_command_label(line.data(), line.size()), label.c_str()) << line;
    }
}

TEST(FTPSCurlRequest, ReadsThatCannotProceedNeverTouchTheNetwork) {
    FTPSScriptedPeer peer(FTPSScriptedPeer::stayQuiet);
    auto request = makeRequest(peer.port(), 5000);
    ASSERT_TRUE(request);
    std::array<unsigned char, 16> buffer{};
    // Starts at a value no read of 16 bytes can give, so the zero below shows that a failed read
    // sets the length too.
    std::size_t length = 99;
    // A buffer of size 0 is rejected as a bad argument before a connection is attempted.
    EXPECT_EQ(ftps_request_read(request.get(), buffer.data(), 0, &length), FTPS_READ_BAD_ARGUMENT);
    EXPECT_EQ(length, 0u);

    // The result tells whether the request had been cancelled before: 0 for the first call, 1 for
    // the repeated one.
    EXPECT_EQ(ftps_request_cancel(request.get()), 0);
    EXPECT_EQ(ftps_request_cancel(request.get()), 1);
    EXPECT_EQ(ftps_request_read(request.get(), buffer.data(), buffer.size(), &length), FTPS_READ_CANCELLED);
    // Finishing twice is allowed, and the read after it still reports the cancellation.
    ftps_request_finish(request.get());
    ftps_request_finish(request.get());
    EXPECT_EQ(ftps_request_read(request.get(), buffer.data(), buffer.size(), &length), FTPS_READ_CANCELLED);
    // Gives a stray connection time to reach the peer before the count is checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(peer.acceptedConnections(), 0);

    // Both calls accept null and do nothing, as free does.
    ftps_request_destroy(nullptr);
    ftps_share_release(nullptr);
    EXPECT_EQ(
        ftps_request_create(nullptr, "u", "p", 3, 0, 1000, nullptr, nullptr, 0, nullptr, nullptr, nullptr),
        nullptr);
    // The port does not matter, because the mismatch between count and list is noticed before a
    // request exists.
    EXPECT_EQ(ftps_request_create("ftp://127.0.0.1:1//", "u", "p", 3, 0, 1000, nullptr, nullptr, 1, nullptr,
                                  nullptr, nullptr),
              nullptr)
        << "commands counted but not given";
}

TEST(FTPSCurlRequest, ASilentServerFailsEachReadAtItsDeadline) {
    FTPSScriptedPeer peer(FTPSScriptedPeer::stayQuiet);
    auto request = makeRequest(peer.port(), 300);
    ASSERT_TRUE(request);
    std::array<unsigned char, 16> buffer{};
    std::size_t length = 0;
    const auto start = Clock::now();
    EXPECT_EQ(ftps_request_read(request.get(), buffer.data(), buffer.size(), &length), FTPS_READ_TIMED_OUT);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 290ms);
    EXPECT_LT(waited, 1500ms);
    // The request stays failed.
    const auto again = Clock::now();
    // The failure is kept, so the second read returns the same code at once instead of waiting
    // another 300 ms.
    EXPECT_EQ(ftps_request_read(request.get(), buffer.data(), buffer.size(), &length), FTPS_READ_TIMED_OUT);
    EXPECT_LT(Clock::now() - again, 50ms);
    EXPECT_EQ(ftps_request_response_code(request.get()), 0);
}

TEST(FTPSCurlRequest, CancelEndsABlockedReadWithinAPollInterval) {
    FTPSScriptedPeer peer(FTPSScriptedPeer::stayQuiet);
    // The 20 s limit is far beyond the times checked below, so only the cancellation can end the
    // read soon enough.
    auto request = makeRequest(peer.port(), 20000);
    ASSERT_TRUE(request);
    // The read blocks, so it runs on its own thread while this one cancels it. Buffer and length
    // are local to that thread.
    auto reading = std::async(std::launch::async, [&] {
        std::array<unsigned char, 16> buffer{};
        std::size_t length = 0;
        return ftps_request_read(request.get(), buffer.data(), buffer.size(), &length);
    });
    // Lets the read get under way, so that the cancellation meets a blocked call and not one that
    // has yet to start.
    std::this_thread::sleep_for(200ms);
    const auto cancelledAt = Clock::now();
    ftps_request_cancel(request.get());
    // Waiting with a limit makes a cancellation that does not work a plain failure here instead of
    // a long block in get().
    ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
    EXPECT_LT(Clock::now() - cancelledAt, 250ms);
    EXPECT_EQ(reading.get(), FTPS_READ_CANCELLED);
}

TEST(FTPSCurlRequest, ReplyTextBeyondItsBufferFailsTheTransfer) {
    FTPSScriptedPeer peer([](int socket, std::stop_token stop) {
        // Each line has 4 + 996 + 2 = 1002 bytes, so 70 of them make 70,140. The hyphen after 220
        // marks the reply as unfinished, and the client has to keep collecting until the line with
        // a space arrives.
        const std::string line = "220-" + std::string(996, 'x') + "\r\n";
        for (int i = 0; i < 70; ++i) {
            FTPSScriptedPeer::sendAll(socket, line);
        }
        FTPSScriptedPeer::sendAll(socket, "220 ready\r\n");
        FTPSScriptedPeer::stayQuiet(socket, stop);
    });
    auto request = makeRequest(peer.port(), 5000);
    ASSERT_TRUE(request);
    std::array<unsigned char, 16> buffer{};
    std::size_t length = 0;
    const int code = ftps_request_read(request.get(), buffer.data(), buffer.size(), &length);
    EXPECT_NE(code, FTPS_READ_OK);
    // Ruling out the timeout shows that the overflow ended the transfer and not the 5 s limit.
    EXPECT_NE(code, FTPS_READ_TIMED_OUT);
    const std::string headers = ftps_request_headers(request.get());
    // Staying below the capacity leaves room for the NUL that ends the text, which is read here as
    // a C string.
    EXPECT_LT(headers.size(), static_cast<std::size_t>(FTPS_HEADERS_CAPACITY));
    // What arrived before the overflow is kept: more than 60,000 bytes is over 59 of the 1002-byte
    // lines.
    EXPECT_GT(headers.size(), 60000u);
}

TEST(FTPSCurlShare, RequestsTakeTurnsOnTheSharesSlots) {
    FTPSScriptedPeer peer(FTPSScriptedPeer::stayQuiet);
    Share share(ftps_share_create());
    ASSERT_TRUE(share);
    // A new share has no slots; they come into being as requests need them.
    EXPECT_EQ(ftps_share_idle_slot_count(share.get()), 0u);
    {
        // Both requests are alive at the same time, so they cannot use the same slot and the share
        // ends up with two, idle once the block is left.
        auto first = makeRequest(peer.port(), 1000, share.get());
        auto second = makeRequest(peer.port(), 1000, share.get());
        ASSERT_TRUE(first && second);
    }
    EXPECT_EQ(ftps_share_idle_slot_count(share.get()), 2u);
    auto third = makeRequest(peer.port(), 1000, share.get());
    // The third request takes one of the two idle slots instead of adding a new one.
    EXPECT_EQ(ftps_share_idle_slot_count(share.get()), 1u);
    // A request keeps the share alive after its owner let go.
    Share released = std::move(share);
    released.reset();
    // The request has not been read, so it has no connection that could be a reused one. The call
    // also has to work now that the owner's hold on the share is gone.
    EXPECT_EQ(ftps_request_connection_reused(third.get()), 0);
}

} // namespace
} // namespace quillmere
