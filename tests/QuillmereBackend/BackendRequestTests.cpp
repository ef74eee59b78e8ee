/*
 * Drives BackendClient over real HTTP on the loopback address and checks the request that arrives,
 * the value or BackendError that comes back, and what is logged. A typical test scripts an answer
 * with service.answer, builds a client from the fixture, makes its calls and then reads
 * service.requests() and log. Both lists grow during a test, so the table loops look at back() for
 * the newest entry. One test needs the exact header bytes and talks to a small socket server
 * instead.
 */
#include "BackendTestSupport.h"
#include "QuillmereCore/FileDescriptor.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stop_token>
#include <sys/socket.h>
#include <thread>

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackService;
using testing::ServiceFixture;
using Answer = LoopbackService::Answer;

class BackendRequests : public ::testing::Test, public ServiceFixture {};

// A missing token and an empty one are different inputs: std::nullopt gives no Authorization
// value, while an empty string still sends the scheme word.
TEST_F(BackendRequests, EveryRequestCarriesTheClientHeadersAndTheTokenOnlyWhenGiven) {
    const struct {
        std::optional<std::string> token;
        DistributionChannel channel;
        std::optional<std::string> authorization;
        std::string distribution;
    } cases[] = {
        {std::nullopt, DistributionChannel::direct, std::nullopt, "direct"},
        {std::string(), DistributionChannel::appStore, "Bearer", "app-store"},
        {std::string("session-token-1"), DistributionChannel::direct, "Bearer session-token-1", "direct"},
    };
    // Scripted once but asked for three times: the service goes on giving this answer to each pass
    // of the loop.
    service.answer("GET", "/v1/account", {Answer::json(200, "{}")});
    for (const auto& c : cases) {
        // The "this->" is needed: the new variable is already in scope in its own initializer and
        // hides the fixture's method of the same name.
        const BackendClient client = this->client(std::nullopt, testing::testIdentity(c.channel));
        client.perform<Empty>(client.makeRequest("v1/account", "GET", c.token), std::nullopt, {});
        const auto request = service.requests().back();
        EXPECT_EQ(request.header("Accept"), "application/json");
        EXPECT_EQ(request.header("X-Quillmere-Bundle-ID"), "com.orvik.Quillmere");
        EXPECT_EQ(request.header("X-Quillmere-App-Version"), "1.2.3");
        EXPECT_EQ(request.header("X-Quillmere-Build"), "45");
        EXPECT_EQ(request.header("X-Quillmere-Distribution"), c.distribution);
        // The empty token's header is "Bearer " with nothing after it; the service sees it trimmed.
        EXPECT_EQ(request.header("Authorization"), c.authorization);
        EXPECT_EQ(request.header("User-Agent"), std::nullopt);
        EXPECT_EQ(request.header("Cookie"), std::nullopt);
    }
    // Runs after the loop, so it covers the records of all three passes. The token, the host and
    // the port must all stay out of the log.
    expectLogWithout({"session-token-1", "127.0.0.1", std::to_string(service.port())});
}

// The loopback service drops header lines without a value, so this one exchange is read off the socket.
class RawHTTPPeer {
public:
    // Binds, listens and learns the port before the serving thread starts, so baseURL() is valid
    // as soon as the object exists. The thread waits in accept4 until somebody connects, so a test
    // that builds a peer must also send it a request.
    RawHTTPPeer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // Zero-initialised, so sin_port is 0 and the kernel picks a free port; getsockname below
        // reads back which one.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
        // From here on the kernel queues a connection, so a client may connect before the thread
        // has reached accept4.
        EXPECT_EQ(::listen(listener_.get(), 1), 0);
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Must come last, because serveOne uses listener_ from another thread.
        head_ = std::async(std::launch::async, [this] { return serveOne(); });
    }

    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The request line and headers as they came.
    std::string head() { return head_.get(); }

private:
    // Handles one connection: collects bytes up to the blank line that ends the headers, sends a
    // fixed answer and returns what it read. It reads no request body, which is enough for the GET
    // it serves.
    std::string serveOne() {
        FileDescriptor connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::string head;
        char buffer[4096];
        // Searches all the text so far and not just the newest piece, so an end mark split over
        // two recv calls is still found.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::recv(connection.get(), buffer, sizeof buffer, 0);
            // 0 means the client closed the connection and a negative value means an error. Either
            // way the partial head is returned and no answer is sent.
            if (got <= 0) {
                return head;
            }
            head.append(buffer, static_cast<std::size_t>(got));
        }
        // Content-Length is the 2 bytes of "{}", and "Connection: close" tells the client not to
        // reuse a connection that serves a single exchange.
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        ::send(connection.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
        return head;
    }

    // Declared before head_, so it is destroyed after it. The destructor of a future from
    // std::async waits for the task, which keeps the listener alive while serveOne runs.
    FileDescriptor listener_;
    std::uint16_t port_ = 0;
    // get() empties the future, so head() can be called once per peer.
    std::future<std::string> head_;
};

// libcurl takes a header given as "Name:" with no value as an order to leave that header out, so
// an empty value needs other handling to reach the wire. This test pins that down for an empty
// version and an empty token.
TEST(BackendRequestHeaders, EmptyValuesAreSentAsEmptyHeaders) {
    RawHTTPPeer peer;
    ClientIdentity identity = testing::testIdentity();
    identity.version.clear();
    TransportOptions options;
    // The peer speaks no TLS, so the transport has to be allowed plain HTTP.
    options.schemes = "http";
    const auto log = testing::LogRecorder::make();
    const BackendClient client(
        BackendConfiguration(peer.baseURL(), "X-Quillmere"), identity, [options] { return options; },
        log->logger("backend"));
    client.perform<Empty>(client.makeRequest("v1/account", "GET", std::string()), std::nullopt, {});
    const std::string head = peer.head();
    // Both line ends are part of the search text, so the whole line must match: nothing may follow
    // the colon here, and exactly one space must follow "Bearer" below.
    EXPECT_NE(head.find("\r\nX-Quillmere-App-Version:\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << head;
}

// The slash is added or dropped as needed: "/api" and "/api/" both give "/api/v1/account". In the
// last row the space becomes %20 and ü becomes its two UTF-8 bytes, %C3%BC, while the slashes
// inside the path stay.
TEST_F(BackendRequests, TheBasePathAndTheEndpointPathJoinWithOneSlash) {
    const struct {
        std::string basePath;
        std::string path;
        std::string target;
    } cases[] = {
        {"", "v1/account", "/v1/account"},         {"/", "v1/account", "/v1/account"},
        {"/api", "v1/account", "/api/v1/account"}, {"/api/", "v1/account", "/api/v1/account"},
        {"", "v1/a b/ü", "/v1/a%20b/%C3%BC"},
    };
    for (const auto& c : cases) {
        // The answer is registered under the expected target, so a path joined in another way
        // would not find it.
        service.answer("GET", c.target, {Answer::json(200, "{}")});
        const BackendClient client = this->client(std::nullopt, testing::testIdentity(), c.basePath);
        EXPECT_NO_THROW(
            client.perform<Empty>(client.makeRequest(c.path, "GET", std::nullopt), std::nullopt, {}))
            << c.basePath << " + " << c.path;
        EXPECT_EQ(service.requests().back().target, c.target);
        // The log shows the escaped path as it was sent, without scheme, host or port.
        EXPECT_EQ(log->messages(LogLevel::debug).back(), "GET " + c.target + " started");
    }
}

TEST_F(BackendRequests, ARedirectIsRefusedAndItsTargetNeverAsked) {
    service.answer(
        "GET", "/v1/account",
        {Answer{302, "", "application/json", {{"Location", service.baseURL() + "/v1/elsewhere"}}}});
    // The redirect's target has a good answer ready, so a client that followed it would succeed
    // and the error below would be empty.
    service.answer("GET", "/v1/elsewhere",
                   {Answer::json(200, R"({"accountID":"a","email":"e","name":"n"})")});
    const BackendClient client = this->client();
    const auto error = testing::backendErrorOf([&] { client.fetchAccount("token", {}); });
    EXPECT_EQ(error, BackendError::status(302));
    EXPECT_TRUE(service.requests("GET", "/v1/elsewhere").empty());
    // Only the start and the unit of the line are compared, because the measured duration between
    // them changes from run to run.
    const auto refusals = log->messages(LogLevel::warning, "GET /v1/account refused: HTTP 302 after ");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_TRUE(refusals.front().ends_with(" s"));
}

TEST_F(BackendRequests, AnswersBecomeValuesRefusalsOrUnreadableAnswers) {
    // Leaves room for the two quotes that make the text a JSON string: 1048574 + 2 = 1048576
    // bytes, exactly the cap.
    const std::string longest(TransportOptions::defaultResponseCap - 2, 'x');
    // For Empty, a 200 with any of the JSON values here will do, even an array, but an empty body
    // is not JSON, so the 204 is unreadable. A refusing status wins over the body: the 401 has
    // none and is still status(401), not invalidResponse.
    const struct {
        int status;
        std::string body;
        std::optional<BackendError> error;
        LogLevel level;
        std::string line;
    } cases[] = {
        {200, "{}", std::nullopt, LogLevel::info, "DELETE /v1/account finished: HTTP 200, 2 bytes, "},
        {200, "[1]", std::nullopt, LogLevel::info, "DELETE /v1/account finished: HTTP 200, 3 bytes, "},
        {204, "", BackendError::invalidResponse(), LogLevel::error,
         "DELETE /v1/account answered HTTP 204 with 0 bytes this version cannot read"},
        {200, "not json", BackendError::invalidResponse(), LogLevel::error,
         "DELETE /v1/account answered HTTP 200 with 8 bytes this version cannot read"},
        {500, R"({"error":"boom"})", BackendError::status(500), LogLevel::warning,
         "DELETE /v1/account refused: HTTP 500 after "},
        {401, "", BackendError::status(401), LogLevel::warning,
         "DELETE /v1/account refused: HTTP 401 after "},
        // The cap counts the body's bytes: one of exactly 1 MiB is read, one byte more is not.
        {200, "\"" + longest + "\"", std::nullopt, LogLevel::info,
         "DELETE /v1/account finished: HTTP 200, 1048576 bytes, "},
        {200, "\"" + longest + "x\"", BackendError::invalidResponse(), LogLevel::error,
         "DELETE /v1/account answered HTTP 200 with "},
    };
    const BackendClient client = this->client();
    for (const auto& c : cases) {
        // Scripting the same method and path again replaces the answer of the row before.
        service.answer("DELETE", "/v1/account", {Answer::json(c.status, c.body)});
        EXPECT_EQ(testing::backendErrorOf([&] { client.deleteAccount("t", {}); }), c.error)
            << c.status << " " << c.body.substr(0, 10);
        // The outcome is the last thing logged for a call, after its "started" line.
        const auto record = log->records().back();
        EXPECT_EQ(record.level, c.level);
        EXPECT_TRUE(record.message.starts_with(c.line)) << record.message;
        EXPECT_EQ(record.category, "backend");
    }
    // Neither an unreadable body nor the text of a refusal may be copied into the log.
    expectLogWithout({"not json", "boom"});
}

// The JSON is valid but has no "email". The decoding failure must arrive as a BackendError:
// backendErrorOf lets other exception types through, and they would fail the test.
TEST_F(BackendRequests, AnAnswerWithoutARequiredKeyIsUnreadable) {
    service.answer("GET", "/v1/account", {Answer::json(200, R"({"accountID":"a","name":"n"})")});
    EXPECT_EQ(testing::backendErrorOf([&] { client().fetchAccount("t", {}); }),
              BackendError::invalidResponse());
}

TEST_F(BackendRequests, AStalledAnswerFailsAfterTheInactivityLimit) {
    service.answer("GET", "/v1/account", {Answer::stalled()});
    const BackendClient client = this->client(1s);
    const auto started = std::chrono::steady_clock::now();
    const auto error = testing::backendErrorOf([&] { client.fetchAccount("t", {}); });
    // Only a lower bound, so a slow machine cannot fail the test. steady_clock keeps the
    // measurement free of changes to the system time.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    // This is libcurl's own text for its error 28, the code in the log line below.
    EXPECT_EQ(error, BackendError::transport("Timeout was reached"));
    const auto lines = log->messages(LogLevel::warning, "GET /v1/account got no answer after ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines.front().ends_with(" s; HTTPTransferFailure domain=libcurl code=28")) << lines.front();
}

TEST_F(BackendRequests, AStopEndsARequestThatWaitsForItsAnswer) {
    service.answer("GET", "/v1/account", {Answer::stalled()});
    const BackendClient client = this->client();
    std::stop_source stop;
    // The call blocks, so it runs on its own thread while this one requests the stop. client and
    // stop are declared earlier and so outlive the task that refers to them.
    auto outcome = std::async(std::launch::async, [&] {
        return testing::backendErrorOf([&] { client.fetchAccount("t", stop.get_token()); });
    });
    // Waits until the request has reached the service, so the stop meets a transfer that is under
    // way and not one that has yet to begin.
    while (service.requests().empty()) {
        std::this_thread::sleep_for(10ms);
    }
    stop.request_stop();
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready) << "the stop did not end the request";
    const auto error = outcome.get();
    ASSERT_TRUE(error.has_value());
    // A stop has no kind of its own: it is reported and logged like a connection that gave no
    // answer.
    EXPECT_EQ(error->kind(), BackendError::Kind::transport);
    EXPECT_EQ(log->messages(LogLevel::warning, "GET /v1/account got no answer after ").size(), 1u);
}

TEST_F(BackendRequests, NoCookieCarriesOverToTheNextRequest) {
    service.answer("GET", "/v1/account",
                   {Answer{200,
                           R"({"accountID":"a","email":"e","name":"n"})",
                           "application/json",
                           {{"Set-Cookie", "session=abc; Path=/"}}}});
    // One client makes both calls, so a cookie kept between its transfers would show up in the
    // second request.
    const BackendClient client = this->client();
    client.fetchAccount("t", {});
    client.fetchAccount("t", {});
    const auto requests = service.requests("GET", "/v1/account");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests.back().header("Cookie"), std::nullopt);
}

// No answer is scripted because no request may arrive: the failure to open the file ends the call
// first and is reported as a transport error.
TEST_F(BackendRequests, AnUploadFromAFileThatCannotBeOpenedGetsNoAnswer) {
    const BackendClient client = this->client();
    const auto error = testing::backendErrorOf([&] {
        client.perform<Empty>(client.makeRequest("v1/upload", "PUT", std::nullopt),
                              std::filesystem::path("/nonexistent/archive.zip"), {});
    });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), BackendError::Kind::transport);
    EXPECT_TRUE(service.requests().empty());
}

} // namespace
} // namespace quillmere
