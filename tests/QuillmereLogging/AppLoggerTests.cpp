#include "LoggingTestSupport.h"
#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/ConnectionCredential.h"
#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereCore/DiagnosticError.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereLogging/AppLogger.h"
#include "QuillmereLogging/ApplicationDataDirectory.h"
#include "QuillmereLogging/LogMessageText.h"
#include "QuillmereLogging/SystemLog.h"

#include <csignal>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/wait.h>
#include <syslog.h>
#include <system_error>
#include <thread>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#ifdef __SANITIZE_ADDRESS__
// The leak check that AddressSanitizer runs at exit first locks the sanitizer's allocator. In a child forked
// while another thread of the parent held that lock (the log writer's queue thread) it waits for ever, so the
// forked child below turns the check off for itself; what it would find is the parent's memory anyway.
namespace {
volatile std::sig_atomic_t inForkedChild = 0;
}
extern "C" int __lsan_is_turned_off() {
    return inForkedChild;
}
#endif

namespace quillmere {
namespace {

using testing::utc;

struct SystemLogEntry {
    LogLevel level;
    std::string category;
    std::string line;
    unsigned lineNumber;
};

class RecordingSystemLog final : public SystemLog {
public:
    void write(LogLevel level, std::string_view category, std::string_view line,
               const std::source_location& location) override {
        std::lock_guard lock(mutex_);
        entries_.push_back({level, std::string(category), std::string(line), location.line()});
    }
    std::vector<SystemLogEntry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<SystemLogEntry> entries_;
};

class AppLoggerTest : public ::testing::Test {
protected:
    testing::WriterFixture fixture;
    std::shared_ptr<FileLogWriter> writer = fixture.makeEnabledWriter();
    std::shared_ptr<RecordingSystemLog> system = std::make_shared<RecordingSystemLog>();
    AppLogger logger{"sftp", writer, system};

    // The lines of today's file once everything logged so far is written.
    std::vector<std::string> fileLines() {
        writer->flush();
        return testing::linesOf(fixture.dayFile("2024-03-01"));
    }
};

TEST_F(AppLoggerTest, WritesOneFramedLineToTheFileAndTheSystemLog) {
    fixture.clock->setNow(utc("2024-03-01 12:34:56.789012"));
    const auto here = std::source_location::current();
    logger.info("Connected session=42 port=22", here);

    const std::string expectedLine =
        "2024-03-01 12:34:56.789012+0000 [AppLoggerTests.cpp:" + std::to_string(here.line()) + "] " +
        here.function_name() + " \u2192 Connected session=42 port=22";
    EXPECT_EQ(testing::contentsOf((writer->flush(), fixture.dayFile("2024-03-01"))),
              "[INFO] [sftp] " + expectedLine + "\n");
    const auto entries = system->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].line, expectedLine);
    EXPECT_EQ(entries[0].category, "sftp");
    EXPECT_EQ(entries[0].level, LogLevel::info);
    EXPECT_EQ(entries[0].lineNumber, here.line());
}

TEST_F(AppLoggerTest, EveryLevelHasItsNameInTheFileAndItsJournalPriority) {
    struct Case {
        void (AppLogger::*log)(std::string_view, std::source_location) const;
        LogLevel level;
        const char* name;
        int priority;
    };
    const Case cases[] = {
        {&AppLogger::debug, LogLevel::debug, "DEBUG", LOG_DEBUG},
        {&AppLogger::info, LogLevel::info, "INFO", LOG_INFO},
        {&AppLogger::notice, LogLevel::notice, "NOTICE", LOG_NOTICE},
        {&AppLogger::warning, LogLevel::warning, "WARNING", LOG_WARNING},
        {&AppLogger::error, LogLevel::error, "ERROR", LOG_ERR},
    };
    for (const auto& item : cases) {
        (logger.*item.log)(item.name, std::source_location::current());
    }
    const auto lines = fileLines();
    ASSERT_EQ(lines.size(), std::size(cases));
    const auto entries = system->entries();
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        EXPECT_TRUE(lines[index].starts_with("[" + std::string(cases[index].name) + "] [sftp] 2024-03-01 "))
            << lines[index];
        EXPECT_EQ(entries[index].level, cases[index].level);
        EXPECT_EQ(JournalSystemLog::priority(cases[index].level), cases[index].priority);
    }
}

TEST_F(AppLoggerTest, SanitizesMessagesIntoOneBoundedLine) {
    const std::string flag = "\U0001F1E9\U0001F1EA"; // two scalars
    struct Case {
        std::string message;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {"a\r\nb", "a\\r\\nb"},
        {std::string("nul\0here", 8), "nul\\0here"},
        {std::string(8192, 'a'), std::string(8192, 'a')},
        {std::string(8193, 'a'), std::string(8192, 'a') + "\u2026 [truncated]"},
        // The cut counts scalars, so it may split a flag in two.
        {std::string(8191, 'a') + flag, std::string(8191, 'a') + "\U0001F1E9\u2026 [truncated]"},
        {std::string(8190, 'a') + flag, std::string(8190, 'a') + flag},
        // Escaping comes after the cut and may make the line longer than the limit.
        {std::string(8192, '\n'),
         [] {
             std::string escaped;
             for (int index = 0; index < 8192; ++index) {
                 escaped += "\\n";
             }
             return escaped;
         }()},
        {"caf\xc3\xa9 \xff end", "caf\u00e9 \\xFF end"},
        // The cut counts a byte of broken UTF-8 as one scalar, and what it keeps is escaped after it.
        {std::string(8191, 'a') + "\xff\xff", std::string(8191, 'a') + "\\xFF\u2026 [truncated]"},
        // A backslash cut off from what follows it stands for itself.
        {std::string(8191, 'a') + "\\n", std::string(8191, 'a') + "\\\u2026 [truncated]"},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(sanitizedLogMessage(item.message), item.expected) << item.message.substr(0, 40);
    }
}

// A name from a server reaches a log line written so that it shows and does nothing in a terminal, and reads
// back to exactly itself: a file named "back\nslash.txt" and one with a line feed in its name are written
// apart.
TEST_F(AppLoggerTest, ANameReadsBackFromItsLogLineAsExactlyItself) {
    struct Case {
        std::string name;
        std::string written;
    };
    const Case cases[] = {
        {"\x1B]0;owned\a", R"(\x1B]0;owned\x07)"},
        {"\x1B[2J\x1B[H", R"(\x1B[2J\x1B[H)"},
        {"tab\tname.txt", R"(tab\x09name.txt)"},
        {"del\x7F.txt", R"(del\x7F.txt)"},
        {"csi\u009B"
         "2J.txt",
         R"(csi\u009B2J.txt)"},
        {"csi\x9B"
         "2J.txt",
         R"(csi\x9B2J.txt)"},
        {"invoice\u202Efdp.exe", R"(invoice\u202Efdp.exe)"},
        {"\u2066isolate\u2069 \u202Aembedded\u202C", R"(\u2066isolate\u2069 \u202Aembedded\u202C)"},
        {"marks\u200E\u200F\u061C", R"(marks\u200E\u200F\u061C)"},
        {"zero\u200Bwidth\u2060.txt", R"(zero\u200Bwidth\u2060.txt)"},
        {"bom\uFEFF soft\u00ADhyphen", R"(bom\uFEFF soft\u00ADhyphen)"},
        {"line\u2028paragraph\u2029", R"(line\u2028paragraph\u2029)"},
        {"tag\U000E0041.txt", R"(tag\U000E0041.txt)"},
        {"\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645.txt",
         "\u0645\u06CC\\u200C\u062E\u0648\u0627\u0647\u0645.txt"},
        {"new\nline.txt", R"(new\nline.txt)"},
        {"back\\nslash.txt", R"(back\\nslash.txt)"},
        {std::string("cr\rnul\0", 7), R"(cr\rnul\0)"},
        {"bad\xFF"
         "byte.txt",
         R"(bad\xFFbyte.txt)"},
        {"caf\xE9.txt", R"(caf\xE9.txt)"},
        {"C:\\Users\\ann\\Documents\\notes.txt", R"(C:\Users\ann\Documents\\notes.txt)"},
        {R"(C:\new\x41\u0041\U00000041\xG)", R"(C:\\new\\x41\\u0041\\U00000041\xG)"},
        {R"(\\server\share)", R"(\\\server\share)"},
        {"\\\x1B", R"(\\\x1B)"},
        {"ends with \\", R"(ends with \)"},
        // As the application shows a name: no escape of the log's, so it passes unchanged.
        {R"(\u{202E} \x{FF} shown)", R"(\u{202E} \x{FF} shown)"},
        {"\u00DCn\u00EFc\u00F8d\u00E9 \u65E5\u672C \U0001F600",
         "\u00DCn\u00EFc\u00F8d\u00E9 \u65E5\u672C \U0001F600"},
    };
    for (const Case& c : cases) {
        logger.notice(c.name);
    }
    const auto lines = fileLines();
    ASSERT_EQ(lines.size(), std::size(cases));
    constexpr std::string_view arrow = "\u2192 ";
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const std::string& line = lines[index];
        const std::string message = line.substr(line.find(arrow) + arrow.size());
        EXPECT_EQ(message, cases[index].written) << index;
        EXPECT_EQ(unescapedLogMessage(message), cases[index].name) << cases[index].written;
    }
}

// Every character that acts in a terminal or editor, or shows as nothing, in one message: the file holds none
// of them, and the line reads back to the message.
TEST_F(AppLoggerTest, ALineWithEveryCharacterThatActsHoldsNoneOfThemInTheFile) {
    std::string message;
    for (int byte = 0; byte < 0x20; ++byte) {
        message += static_cast<char>(byte);
    }
    message += '\x7F';
    const auto append = [&](UChar32 c) {
        char bytes[U8_MAX_LENGTH];
        std::int32_t length = 0;
        U8_APPEND_UNSAFE(bytes, length, c);
        message.append(bytes, static_cast<std::size_t>(length));
    };
    for (UChar32 c = 0x80; c <= 0x9F; ++c) {
        append(c);
    }
    for (const UChar32 c :
         {0x061C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067,  0x2068, 0x2069,
          0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF, 0x00AD, 0x180E, 0x2028, 0x2029, 0xE0001, 0xE007F}) {
        append(c);
    }
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        message += static_cast<char>(byte);
        message += 'a';
    }
    logger.warning(message);
    writer->flush();
    const std::string file = testing::contentsOf(fixture.dayFile("2024-03-01"));

    ASSERT_TRUE(file.ends_with('\n'));
    const std::string_view line(file.data(), file.size() - 1);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
    const auto length = static_cast<std::int32_t>(line.size());
    for (std::int32_t at = 0; at < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        ASSERT_GE(c, 0) << "broken UTF-8 at byte " << at;
        const auto type = u_charType(c);
        EXPECT_FALSE(type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR ||
                     type == U_PARAGRAPH_SEPARATOR || u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL))
            << "U+" << std::hex << c << " at byte " << std::dec << at;
    }
    constexpr std::string_view arrow = "\u2192 ";
    EXPECT_EQ(unescapedLogMessage(line.substr(line.find(arrow) + arrow.size())), message);
}

TEST_F(AppLoggerTest, EmptyMessageEndsTheLineWithTheArrowAndASpace) {
    logger.notice("");
    const auto lines = fileLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" \u2192 ")) << lines[0];
}

TEST_F(AppLoggerTest, FileNameIsTheLastPathComponentOnly) {
    logger.warning("where");
    const auto lines = fileLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("+0000 [AppLoggerTests.cpp:"), std::string::npos) << lines[0];
}

TEST_F(AppLoggerTest, ErrorJoinsTheDiagnosticTextWhichIsEscapedLikeTheMessage) {
    class MultiLineError : public std::exception, public DiagnosticError {
    public:
        const char* what() const noexcept override { return "user message"; }
        std::string diagnosticText() const override { return "MultiLineError first\nsecond"; }
    };
    logger.error("Load failed", MultiLineError());
    logger.error("Plain failure");
    logger.error("Cancelled", std::make_exception_ptr(CancellationError()));
    const auto lines = fileLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with("\u2192 Load failed; MultiLineError first\\nsecond")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("\u2192 Plain failure")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("\u2192 Cancelled; CancellationError")) << lines[2];
}

TEST_F(AppLoggerTest, SecretsReachTheLogOnlyThroughDiagnosticTextsAndRedactedDescriptions) {
    const std::string password = "correct-horse-battery-staple";
    const std::string passphrase = "open-sesame-passphrase";
    const std::string username = "alice.secret.user";
    const std::string keyText = "-----BEGIN OPENSSH PRIVATE KEY-----b3BlbnNzaC1rZXktdjE=";
    const auto credential = ConnectionCredential::privateKey(bytesOf(keyText), passphrase);
    const auto profile = ConnectionProfile::make(
        UUID::random(), "Private server name", "sftp.example.test", std::nullopt, username,
        ConnectionProtocol::sftp, AuthenticationMethod::privateKey, UUID::random(), "/home/alice", 4);

    // An error whose user message quotes what it was given, as a careless library's might.
    class SecretBearingError : public std::exception, public DiagnosticError {
    public:
        explicit SecretBearingError(std::string message) : message_(std::move(message)) {}
        const char* what() const noexcept override { return message_.c_str(); }
        std::string diagnosticText() const override {
            return "SecretBearingError.authenticationFailed attempts=3";
        }

    private:
        std::string message_;
    };
    std::exception_ptr nested;
    try {
        try {
            throw std::system_error(EACCES, std::generic_category(), "passphrase " + passphrase + " refused");
        } catch (...) {
            std::throw_with_nested(std::runtime_error("key " + keyText + " of " + username));
        }
    } catch (...) {
        nested = std::current_exception();
    }

    logger.info("Connecting profile=" + profile.logDescription());
    logger.error("Authentication failed", SecretBearingError("password " + password + " for " + username));
    logger.error("Key rejected", nested);
    logger.error("Connect failed", RemoteError::authenticationFailed());

    writer->flush();
    std::string logged = testing::contentsOf(fixture.dayFile("2024-03-01"));
    for (const auto& entry : system->entries()) {
        logged += entry.line + "\n";
    }
    EXPECT_NE(logged.find("SecretBearingError.authenticationFailed attempts=3"), std::string::npos) << logged;
    EXPECT_NE(logged.find("; underlying: std::system_error domain=generic code=13"), std::string::npos)
        << logged;
    EXPECT_NE(logged.find(RemoteError::authenticationFailed().diagnosticText()), std::string::npos) << logged;
    for (const std::string& secret :
         {password, passphrase, username, keyText, std::string("Private server name")}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in:\n" << logged;
    }
    ASSERT_NE(credential.privateKeyValue(), nullptr);
}

TEST(SharedFileLogWriter, StaysUnconfiguredAndTouchesNoFolderUntilTheApplicationConfiguresIt) {
    AppLogger logger("transfers");
    const auto shared = FileLogWriter::shared();
    EXPECT_EQ(logger.writer(), shared);
    EXPECT_EQ(AppLogger("sftp").writer(), shared);
    EXPECT_TRUE(shared->directory().empty());

    shared->setEnabled(true);
    EXPECT_FALSE(shared->isEnabled());
    logger.info("Nothing is stored");
    shared->flush();
    EXPECT_EQ(shared->pendingBytes(), 0);
    EXPECT_EQ(shared->droppedRecords(), 0);
    EXPECT_EQ(shared->fetchStatus(), LogFileStatus{});
}

TEST(SharedFileLogWriterDeathTest, ConfiguredSharedWriterStoresWhatWasQueuedBeforeExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child process runs this test again from the top; it finds the folder through the environment.
    constexpr const char* baseVariable = "QUILLMERE_LOGGING_TEST_EXIT_BASE";
    std::optional<testing::TemporaryDirectory> temporary;
    if (std::getenv(baseVariable) == nullptr) {
        temporary.emplace();
        setenv(baseVariable, temporary->path().c_str(), 1);
    }
    const std::filesystem::path base = std::getenv(baseVariable);

    EXPECT_EXIT(
        {
            auto defaults = std::make_shared<InMemoryUserDefaults>();
            defaults->set(std::string(FileLogWriter::enabledKey), true);
            const ApplicationDataDirectory data(base / "share");
            if (!FileLogWriter::configureShared(defaults, data) ||
                FileLogWriter::configureShared(defaults, data)) {
                std::_Exit(3);
            }
            AppLogger("app").notice("Application shutdown complete");
            std::exit(0); // no flush: the writer drains its queue at exit
        },
        ::testing::ExitedWithCode(0), "");
    unsetenv(baseVariable);

    const auto logs = base / "share" / "Quillmere" / "Logs";
    EXPECT_EQ(testing::permissionsOf(logs), 0700u);
    const auto files = FileLogWriter::logFiles(logs);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(testing::contentsOf(files[0]).find("[NOTICE] [app] "), std::string::npos);
    EXPECT_NE(testing::contentsOf(files[0]).find("Application shutdown complete\n"), std::string::npos);
}

TEST(SharedFileLogWriter, AForkedChildThatLogsAndExitsDoesNotHang) {
    const auto shared = FileLogWriter::shared(); // its queue thread exists in the parent only
    AppLogger("transfers").info("Before fork");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
#ifdef __SANITIZE_ADDRESS__
        inForkedChild = 1;
#endif
        AppLogger("transfers").info("In the child");
        FileLogWriter::shared()->flush();
        FileLogWriter::shared()->fetchStatus();
        std::exit(0); // runs the exit-time shut-down of the shared writer
    }
    int status = 0;
    pid_t finished = 0;
    for (int attempt = 0; attempt < 1000 && finished == 0; ++attempt) {
        finished = ::waitpid(child, &status, WNOHANG);
        if (finished == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (finished == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the child hung at exit";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(JournalSystemLog, AcceptsRecordsWhetherOrNotAJournalRuns) {
    JournalSystemLog journal;
    journal.write(LogLevel::debug, "logging", "2024-03-01 12:00:00.000000+0000 [x.cpp:1] f \u2192 test",
                  std::source_location::current());
    SUCCEED();
}

} // namespace
} // namespace quillmere
