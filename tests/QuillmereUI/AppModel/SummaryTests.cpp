/*
 * Checks the plain-text summary of a model's state that goes into a log report. The first two
 * tests put known defaults, profiles and jobs into a model built on fake services and compare the
 * whole text. The last one sends file names with control, format and escape-like characters
 * through the summary and the report, looks for hidden characters in the result, then undoes both
 * layers of escaping and expects the original names.
 */
#include "QuillmereLogging/LogExporter.h"
#include "QuillmereLogging/LogMessageText.h"
#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/Toolkit/VisibleServerText.h"
#include "support/ui/ModelTestServices.h"
#include "support/ui/QuillmereModelTestAccess.h"

#include <gtest/gtest.h>
#include <sstream>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quillmere {
namespace {

using testing::ModelTestServices;
using Access = QuillmereModelTestAccess;

TEST(DiagnosticSummary, AnEmptyModelGivesFourLines) {
    ModelTestServices fakes;
    const QuillmereModel model(fakes.services());
    // With nothing set in the defaults, keeping awake, the finish notification and the sound are
    // all on, and the authorization prints as 0. There are no lines for profiles or jobs, and the
    // text ends without a line feed.
    EXPECT_EQ(model.diagnosticSummary(), "Saved profiles: 0\n"
                                         "Instances: 0, jobs: 0\n"
                                         "Keep awake: true\n"
                                         "Finish alerts: notification=true sound=complete authorization=0");
}

TEST(DiagnosticSummary, DescribesProfilesAndJobsOneLineEach) {
    ModelTestServices fakes;
    fakes.defaults->set("keepAwake", false);
    fakes.defaults->set("playSoundWhenFinished", false);
    QuillmereModel model(fakes.services());
    // The status is printed as a number: authorized gives authorization=2 below, where the
    // untouched model gave 0.
    Access::setNotificationStatus(model, NotificationAuthorization::authorized);

    ConnectionProfile profile = testing::makeProfile("files.example.com", "ann");
    profile.id = *UUID::parse("11111111-2222-3333-4444-555555555555");
    profile.concurrencyLimit = 4;
    const ConnectionInstance instance(*UUID::parse("AAAAAAAA-0000-0000-0000-000000000001"), profile, 4);
    TransferJob waiting = testing::makeJob(instance.id);
    waiting.id = *UUID::parse("BBBBBBBB-0000-0000-0000-000000000001");
    waiting.durableByteCount = 10;
    waiting.consecutiveFailureCount = 2;
    // The half second shows that the date is written with its fraction, as 800000000.5, and not
    // rounded to a whole number.
    waiting.state = TransferState::waitingToRetry(Date{800000000.5}, RetryReason::connectionLost);
    TransferJob stopped = testing::makeJob(instance.id, "/srv/a.txt", "a.txt");
    stopped.id = *UUID::parse("BBBBBBBB-0000-0000-0000-000000000002");
    stopped.destination.directory = URL::fileURL("/home/ann/New\nFolder", true);
    stopped.state = TransferState::needsAttention(TransferIssue::diskFull);
    Access::setProfiles(model, {profile});
    Access::setTransfers(model, TransferQueueSnapshot{1, {instance}, {waiting, stopped}});

    EXPECT_EQ(model.diagnosticSummary(),
              "Saved profiles: 1\n"
              "Instances: 1, jobs: 2\n"
              "Keep awake: false\n"
              "Finish alerts: notification=true sound=off authorization=2\n"
              "profile=11111111-2222-3333-4444-555555555555 protocol=sftp host=files.example.com port=22 "
              "authentication=password usernameConfigured=true trustedSSHKey=false concurrencyLimit=4\n"
              "job=BBBBBBBB-0000-0000-0000-000000000001 instance=AAAAAAAA-0000-0000-0000-000000000001 "
              "state=waitingToRetry(at: 800000000.5, reason: connectionLost) durableBytes=10 failures=2 "
              "destination=/home/ann/Downloads/report.pdf\n"
              "job=BBBBBBBB-0000-0000-0000-000000000002 instance=AAAAAAAA-0000-0000-0000-000000000001 "
              "state=needsAttention(diskFull) durableBytes=0 failures=0 "
              "destination=/home/ann/New\\u{000A}Folder/a.txt");
}

// The code points of `text` that act instead of showing or show as nothing, apart from the line feeds that
// end lines; a byte of broken UTF-8 counts as one of them.
std::vector<UChar32> hiddenCharacters(std::string_view text) {
    std::vector<UChar32> hidden;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t at = 0; at < length;) {
        UChar32 c = 0;
        // U8_NEXT moves `at` past what it read, which is why the loop has no step of its own, and
        // sets c below zero for a broken sequence.
        U8_NEXT(bytes, at, length, c);
        // u_charType is asked about real code points only; the negative value is counted as a
        // control character instead.
        const std::int8_t type = c < 0 ? std::int8_t{U_CONTROL_CHAR} : u_charType(c);
        if (c != '\n' && (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR ||
                          type == U_PARAGRAPH_SEPARATOR)) {
            hidden.push_back(c);
        }
    }
    return hidden;
}

TEST(DiagnosticSummary, AReportWritesServerNamesAsShownAndEachReadsBackToItsName) {
    const std::vector<std::string> names{"\x1B[31mred.txt",      "bell\a.txt",          "tab\tname.txt",
                                         "invoice\u202Efdp.exe", "back\\nslash.txt",    "new\nline.txt",
                                         "\\u{000A}.txt",        "zero\u200Bwidth.txt", "cr\rdel\x7F\xFF.txt",
                                         "\u2066isolate\u2069"};
    ModelTestServices fakes;
    QuillmereModel model(fakes.services());
    const ConnectionInstance instance(*UUID::parse("AAAAAAAA-0000-0000-0000-000000000001"),
                                      testing::makeProfile("files.example.com", "ann"), 4);
    std::vector<TransferJob> jobs;
    for (const std::string& name : names) {
        jobs.push_back(testing::makeJob(instance.id, "/srv/" + name, name));
    }
    Access::setTransfers(model, TransferQueueSnapshot{1, {instance}, jobs});

    const std::string report =
        LogExporter::reportText(LogTimeRange(std::nullopt, Date{800000000}), model.diagnosticSummary());

    EXPECT_EQ(hiddenCharacters(report), std::vector<UChar32>{});
    std::vector<std::string> readBack;
    // A line feed left raw in a name would end the line here early, so the name would come back
    // cut short and fail the comparison.
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        constexpr std::string_view field = " destination=";
        // The destination is the last field of a job line, so everything after it belongs to the
        // name, spaces included.
        if (const std::size_t at = line.find(field); at != std::string::npos) {
            // A line of the report is a name as the application shows it, then written as a log line is.
            const std::string shown = unescapedLogMessage(line.substr(at + field.size()));
            readBack.push_back(serverTextFromVisible(QString::fromStdString(shown)));
        }
    }
    std::vector<std::string> expected;
    for (const std::string& name : names) {
        // /home/ann/Downloads is the folder testing::makeJob gives a job; the /srv/ path is the
        // source and is not in the summary.
        expected.push_back("/home/ann/Downloads/" + name);
    }
    EXPECT_EQ(readBack, expected);
}

} // namespace
} // namespace quillmere
