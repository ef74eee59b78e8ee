/*
 * Pins down the log lines SFTPDiagnostics writes and the text it makes of an error. The first test
 * takes one attempt through a stage, a failure and two socket closings, then reads the records
 * back from a recording sink and checks them by position. The second hands describe one error at a
 * time and compares the whole text. Both hold exact wording, so a changed message, level or order
 * of lines fails here.
 */
#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/ConnectionValidationError.h"
#include "QuillmereSFTP/ConnectionErrors.h"
#include "QuillmereSFTP/SFTPDiagnostics.h"
#include "QuillmereSFTP/SFTPError.h"
#include "SFTPTestSupport.h"

#include <gtest/gtest.h>
#include <regex>

namespace quillmere::testing {
namespace {

TEST(SFTPDiagnostics, EveryLineOfAnAttemptCarriesItsOwnIdentifierAndTheDiagnosticsPosition) {
    auto log = std::make_shared<RecordingLogSink>();
    const auto profile = testProfile();
    // Creating the object already writes a line, the "Connection attempt" one checked as lines[0]
    // below. Two objects share one sink, so only the identifier tells their lines apart.
    SFTPDiagnostics first(profile, log);
    SFTPDiagnostics second(profile, log);
    EXPECT_NE(first.id(), second.id());

    first.enter("DNS/TCP connect");
    first.debug("detail");
    first.failure(std::make_exception_ptr(SystemCallError("connect", 111)), "connect");
    first.socketClosed();
    // Writes no line itself but changes what the next socketClosed reports: a warning about the
    // peer before it, a debug line after it.
    first.markClosing();
    first.socketClosed();

    const std::string prefix = "session=" + first.id().uuidString() + " ";
    std::vector<RecordingLogSink::Record> lines;
    for (const auto& record : log->records()) {
        if (record.message.find(first.id().uuidString()) != std::string::npos) {
            lines.push_back(record);
        }
    }
    // One line from the constructor and one each from enter, debug, failure and the two
    // socketClosed calls make six. The assertion must stop the test here, since the checks below
    // index up to lines[5].
    ASSERT_EQ(lines.size(), 6u);
    for (const auto& line : lines) {
        // Searching backwards from position 0 can match only at the start, so this demands that
        // the message begins with the prefix.
        EXPECT_EQ(line.message.rfind(prefix, 0), 0u) << line.message;
        EXPECT_TRUE(line.file.ends_with("QuillmereSFTP/SFTPDiagnostics.cpp")) << line.file;
    }
    EXPECT_EQ(lines[0].message, prefix + "Connection attempt; " + profile.logDescription());
    EXPECT_EQ(lines[1].message, prefix + "Stage started: DNS/TCP connect");
    EXPECT_EQ(lines[2].level, LogLevel::debug);
    EXPECT_EQ(lines[3].level, LogLevel::error);
    // The elapsed time differs from run to run, so this line is matched by pattern, which still
    // fixes three decimals. The identifier goes into the pattern unescaped, which works because
    // hex digits and hyphens mean only themselves there.
    EXPECT_TRUE(std::regex_match(
        lines[3].message,
        std::regex(prefix + "operation=connect stage=DNS/TCP connect elapsed=[0-9]+\\.[0-9]{3} s "
                            "raw=SystemCallError errno=111 \\(Connection refused\\)")))
        << lines[3].message;
    EXPECT_EQ(lines[4].level, LogLevel::warning);
    EXPECT_EQ(lines[4].message, prefix + "Socket closed by peer during DNS/TCP connect");
    EXPECT_EQ(lines[5].level, LogLevel::debug);
    EXPECT_EQ(lines[5].message, prefix + "Socket closed after cancellation/close");

    // Lines come from the diagnostics' own functions, never from their callers.
    EXPECT_NE(lines[0].function.find("info"), std::string::npos);
    // enter was called, yet the recorded function is info: enter writes through it, as the
    // constructor does.
    EXPECT_NE(lines[1].function.find("info"), std::string::npos);
    EXPECT_NE(lines[3].function.find("failure"), std::string::npos);
    EXPECT_NE(lines[4].function.find("socketClosed"), std::string::npos);
    EXPECT_NE(lines[5].function.find("debug"), std::string::npos);
}

TEST(SFTPDiagnostics, RawTextsNameTheFamilyAndCase) {
    struct Case {
        std::exception_ptr error;
        std::string raw;
    };
    // ConnectError lists its attempts in the order given, each as address, colon and the described
    // inner error, joined by semicolons. The other rows yield a single description.
    const std::vector<Case> cases{
        {std::make_exception_ptr(SFTPError::status(2)), "SFTPError.status=SSH_FX_NO_SUCH_FILE"},
        {std::make_exception_ptr(SFTPError::unexpectedReply(102)), "SFTPError.unexpectedReply(type=102)"},
        {std::make_exception_ptr(SSHClientError(SSHClientError::Case::allAuthenticationOptionsFailed)),
         "SSHClientError.allAuthenticationOptionsFailed"},
        {std::make_exception_ptr(SSHTransportError(SSHTransportError::Kind::handshake)),
         "SSHTransportError.handshake"},
        {std::make_exception_ptr(NameResolutionError("nowhere.invalid", 2222, -2)),
         "DNS UnknownHost host=nowhere.invalid port=2222 getaddrinfo=-2"},
        {std::make_exception_ptr(
             ConnectError({{"127.0.0.1:22", std::make_exception_ptr(SystemCallError("connect", 111))},
                           {"[::1]:22", std::make_exception_ptr(SystemCallError("connect", 99))}})),
         "ConnectError; 127.0.0.1:22: SystemCallError errno=111 (Connection refused); [::1]:22: "
         "SystemCallError "
         "errno=99 (Cannot assign requested address)"},
        {std::make_exception_ptr(ConnectionValidationError(ConnectionValidationError::Case::invalidHost)),
         "ConnectionValidationError.invalidHost"},
        {std::make_exception_ptr(CancellationError()), "CancellationError"},
    };
    for (const auto& [error, raw] : cases) {
        EXPECT_EQ(SFTPDiagnostics::describe(error), raw);
    }
}

} // namespace
} // namespace quillmere::testing
