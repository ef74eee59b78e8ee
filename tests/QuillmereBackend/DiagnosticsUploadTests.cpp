/*
 * Submits diagnostic archives through a BackendClient to a scripted loopback service and checks
 * both the requests sent and the error reported. A submission is two requests: a POST registers
 * the report and is answered with a ticket, then a PUT sends the archive to a path built from the
 * ticket's id, under the ticket's own token. Tests script the answers first, submit, and then read
 * the recorded requests. Those recordings pile up on one service, so a test that loops over cases
 * either counts from a baseline or builds a fresh fixture for each case.
 */
#include "BackendTestSupport.h"
#include "QuillmereBackend/DeviceIdentity.h"
#include "support/TemporaryDirectory.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <unistd.h>

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackService;
using testing::ServiceFixture;
using Answer = LoopbackService::Answer;

const DeviceDescription device{"device-id-43", "Model X", "debian 12", "de_DE"};
const std::string ticketJSON = R"({"id":"report-1","reference":"REF-1","uploadToken":"upload-token-1"})";
const std::string receiptJSON =
    R"({"id":"report-1","reference":"REF-1","receivedAt":"2024-03-01T12:00:00Z"})";
// Must hold the same three values as receiptJSON, because submit compares the decoded answer with
// it.
const DiagnosticReceipt receipt{"report-1", "REF-1", "2024-03-01T12:00:00Z"};
// The client builds this path from the ticket, so the id segment has to match the id in
// ticketJSON.
const std::string uploadTarget = "/v1/diagnostics/report-1/archive";
const std::string retryLine = "Diagnostic archive REF-1 upload failed; trying once more";

class DiagnosticsUpload : public ::testing::Test, public ServiceFixture {
protected:
    // A sparse file of `size` bytes: its size is real, its blocks are not.
    std::filesystem::path archiveOf(std::uint64_t size) {
        // The size in the name keeps archives of different sizes apart; asking for the same size
        // again truncates and reuses the file.
        const auto path = folder / ("archive-" + std::to_string(size) + ".zip");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        // Growing the empty file sets its length without writing data, so even the 50 MiB case
        // takes little disk space.
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
        return path;
    }

    // A list shorter than the number of uploads is enough, because the service goes on giving its
    // last answer.
    void answerUpload(std::vector<Answer> answers) {
        service.answer("POST", "/v1/diagnostics", {Answer::json(200, ticketJSON)});
        service.answer("PUT", uploadTarget, std::move(answers));
    }

    // Gives the error the call threw, or nullopt when it returned. The receipt is compared inside
    // the call, so it is checked only on success.
    std::optional<BackendError> submit(const BackendClient& client, const std::filesystem::path& archive,
                                       const std::optional<std::string>& token = std::nullopt) {
        return testing::backendErrorOf([&] {
            EXPECT_EQ(client.submitDiagnostics(archive, "It broke.", "me@example.com", device, token),
                      receipt);
        });
    }

    testing::TemporaryDirectory folder;
};

TEST_F(DiagnosticsUpload, OnlyArchivesOf22BytesTo50MiBAreSent) {
    answerUpload({Answer::json(200, receiptJSON)});
    const BackendClient client = this->client();
    // Both limits are inclusive. 50 MiB is 50 × 1,048,576 = 52,428,800 bytes, so one byte more is
    // refused. An absent size stands for a file that does not exist.
    const struct {
        std::optional<std::uint64_t> size;
        bool sent;
    } cases[] = {
        {21, false}, {22, true}, {52'428'800, true}, {52'428'801, false}, {std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Earlier cases have already left their requests on this service, so the count is taken
        // relative to this point.
        const std::size_t before = service.requests().size();
        const auto archive = c.size ? archiveOf(*c.size) : folder / "missing.zip";
        const auto error = submit(client, archive);
        if (!c.sent) {
            // The client itself produces the status here, and a missing file gets the same 413 as
            // one of the wrong size.
            EXPECT_EQ(error, BackendError::status(413)) << archive;
            EXPECT_EQ(service.requests().size(), before) << "nothing reaches the service";
            continue;
        }
        EXPECT_EQ(error, std::nullopt) << archive;
        const auto requests = service.requests();
        ASSERT_EQ(requests.size(), before + 2);
        // The size is checked as announced in the registration and again as received in the upload
        // body. The registration comes first, at index `before`.
        EXPECT_EQ(requests[before].json()["bytes"], *c.size);
        EXPECT_EQ(requests[before + 1].bodyBytes, *c.size);
    }
}

TEST_F(DiagnosticsUpload, TheRegistrationCarriesTheDeviceAndTheUploadOnlyItsOwnToken) {
    answerUpload({Answer::json(200, receiptJSON)});
    const BackendClient client = this->client();
    const auto archive = archiveOf(100);
    EXPECT_EQ(submit(client, archive), std::nullopt);
    // The same submission with a session token; the runs are told apart below by index, 0 without
    // the token and 1 with it.
    EXPECT_EQ(submit(client, archive, std::string("session-token-1")), std::nullopt);

    const auto registrations = service.requests("POST", "/v1/diagnostics");
    const auto uploads = service.requests("PUT", uploadTarget);
    ASSERT_EQ(registrations.size(), 2u);
    ASSERT_EQ(uploads.size(), 2u);
    // Comparing the whole object also catches extra keys, such as one that would send the device's
    // "de_DE".
    EXPECT_EQ(registrations[0].json(), (Json{{"deviceID", "device-id-43"},
                                             {"model", "Model X"},
                                             {"osVersion", "debian 12"},
                                             {"description", "It broke."},
                                             {"email", "me@example.com"},
                                             {"bytes", 100}}));
    EXPECT_EQ(registrations[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(registrations[1].header("Authorization"), "Bearer session-token-1");
    // Both uploads must carry the token from the ticket, including the second, where the caller
    // supplied a session token.
    for (const auto& upload : uploads) {
        EXPECT_EQ(upload.header("Authorization"), "Bearer upload-token-1");
        EXPECT_EQ(upload.header("Content-Type"), "application/zip");
        EXPECT_EQ(upload.header("Accept"), "application/json");
        EXPECT_EQ(upload.bodyBytes, 100u);
    }
    expectLogWithout({"upload-token-1", "session-token-1", "It broke.", "me@example.com", "127.0.0.1"});
}

TEST_F(DiagnosticsUpload, APassingUploadFailureIsTriedOnceMore) {
    // `uploads` counts the PUT requests. The statuses 502, 503 and 504 and a missing answer earn
    // one more try, while 500, 413, 401 and an undecodable receipt are final. When the second try
    // fails too, its error is the one reported: 504 then 500 gives 500.
    const struct {
        std::string name;
        std::vector<Answer> answers;
        std::optional<BackendError> error;
        std::size_t uploads;
    } cases[] = {
        {"503 then receipt", {Answer::json(503, "{}"), Answer::json(200, receiptJSON)}, std::nullopt, 2},
        {"502 then receipt", {Answer::json(502, ""), Answer::json(200, receiptJSON)}, std::nullopt, 2},
        {"503 twice", {Answer::json(503, "{}")}, BackendError::status(503), 2},
        {"504 then 500", {Answer::json(504, ""), Answer::json(500, "")}, BackendError::status(500), 2},
        {"no answer, then receipt", {Answer::stalled(), Answer::json(200, receiptJSON)}, std::nullopt, 2},
        {"500", {Answer::json(500, "{}")}, BackendError::status(500), 1},
        {"413", {Answer::json(413, "{}")}, BackendError::status(413), 1},
        {"401", {Answer::json(401, "{}")}, BackendError::status(401), 1},
        {"200 that is no receipt",
         {Answer::json(200, R"({"id":"report-1"})")},
         BackendError::invalidResponse(),
         1},
    };
    const auto archive = archiveOf(64);
    for (const auto& c : cases) {
        // A fresh service and log for each case keep the request and warning counts from adding up
        // across the table.
        ServiceFixture fixture;
        fixture.service.answer("POST", "/v1/diagnostics", {Answer::json(200, ticketJSON)});
        fixture.service.answer("PUT", uploadTarget, c.answers);
        // Only the answer that never comes needs a short wait; the others keep the standard limit.
        const bool stalls = c.answers.front().stall;
        const BackendClient client = fixture.client(stalls ? std::optional(2000ms) : std::nullopt);
        EXPECT_EQ(testing::backendErrorOf([&] {
                      EXPECT_EQ(client.submitDiagnostics(archive, "d", "", device, std::nullopt), receipt);
                  }),
                  c.error)
            << c.name;
        EXPECT_EQ(fixture.service.requests("PUT", uploadTarget).size(), c.uploads) << c.name;
        // One warning belongs to each retry, so two uploads give one line and a single upload
        // gives none.
        EXPECT_EQ(fixture.log->messages(LogLevel::warning, "Diagnostic archive").size(), c.uploads - 1)
            << c.name;
        if (c.uploads == 2) {
            EXPECT_EQ(fixture.log->messages(LogLevel::warning, "Diagnostic archive").front(), retryLine);
        }
    }
}

// Uses 503 because the same status on the upload would be tried again. The single recorded request
// is the POST, so neither a second registration nor an upload followed.
TEST_F(DiagnosticsUpload, AFailedRegistrationIsNotRetried) {
    service.answer("POST", "/v1/diagnostics", {Answer::json(503, "{}")});
    EXPECT_EQ(submit(client(), archiveOf(64)), BackendError::status(503));
    EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(DiagnosticsUpload, TheTicketIdStaysOnePathSegment) {
    const auto archive = archiveOf(64);
    const BackendClient client = this->client();
    service.answer("POST", "/v1/diagnostics",
                   {Answer::json(200, R"({"id":"a/b","reference":"R","uploadToken":"u"})")});
    // The slash of the id has to arrive as %2F; sent raw, it would split the id into two path
    // segments and address another resource.
    service.answer("PUT", "/v1/diagnostics/a%2Fb/archive", {Answer::json(200, receiptJSON)});
    EXPECT_EQ(submit(client, archive), std::nullopt);
    EXPECT_EQ(service.requests().back().method, "PUT");
    EXPECT_EQ(service.requests().back().target, "/v1/diagnostics/a%2Fb/archive");

    // Percent-encoding leaves dots as they are, and a URL resolver treats "." and ".." as steps in
    // the path. Such ids are therefore refused as an invalid response after the registration,
    // which is the one request recorded.
    for (const char* id : {"..", ".", ""}) {
        ServiceFixture fixture;
        fixture.service.answer(
            "POST", "/v1/diagnostics",
            {Answer::json(200, Json{{"id", id}, {"reference", "R"}, {"uploadToken", "u"}}.dump())});
        EXPECT_EQ(submit(fixture.client(), archive), BackendError::invalidResponse()) << id;
        EXPECT_EQ(fixture.service.requests().size(), 1u) << "nothing is uploaded for the id \"" << id << "\"";
    }
}

// The JSON escapes decode to a real carriage return and line feed. Placed in the Authorization
// header they would end that line and start a header named X-Injected, so the ticket is rejected
// before the PUT.
TEST_F(DiagnosticsUpload, AnUploadTokenThatWouldEndItsHeaderLineIsRefused) {
    service.answer(
        "POST", "/v1/diagnostics",
        {Answer::json(200, R"({"id":"report-1","reference":"R","uploadToken":"u\r\nX-Injected: 1"})")});
    EXPECT_EQ(submit(client(), archiveOf(64)), BackendError::invalidResponse());
    EXPECT_EQ(service.requests().size(), 1u);
}

} // namespace
} // namespace quillmere
