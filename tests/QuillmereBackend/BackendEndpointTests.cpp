/*
 * Runs the backend client against a loopback service and checks both directions: what each
 * operation puts on the wire, and how it reads the answers. A test first scripts answers for a
 * method and path, then calls the client, and finally compares the recorded requests or the
 * resulting error. Answers that arrive but cannot be accepted must become invalidResponse, while
 * an HTTP refusal keeps its status. The tests also check that credentials stay out of the log and
 * that a body which cannot be encoded causes no request.
 */
#include "BackendTestSupport.h"

#include <gtest/gtest.h>
#include <set>

namespace quillmere {
namespace {

using testing::LoopbackService;
using testing::ServiceFixture;
using Answer = LoopbackService::Answer;

// The wire form of the `account` value below; the two must be changed together, because the tests
// expect one to be decoded into the other.
const std::string accountJSON = R"({"accountID":"acc-1","email":"someone@example.com","name":"Some One"})";
const AccountSummary account{"acc-1", "someone@example.com", "Some One"};

// Gives the names at the top level only, for checking which keys were sent regardless of their
// values.
std::set<std::string> keysOf(const Json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.insert(key);
    }
    return keys;
}

class BackendEndpoints : public ::testing::Test, public ServiceFixture {
protected:
    // An authorization address that passes the checks for state "st" and nonce hash "nh".
    static std::string authorizationURL(const std::string& host = "appleid.apple.com",
                                        const std::string& nonce = "nh") {
        // The defaults give an address that is accepted. A test overrides the host or the nonce to
        // spoil exactly one part of it.
        return "https://" + host + "/auth/authorize?client_id=com.orvik&state=st&nonce=" + nonce;
    }

    void answerStart(const std::string& body) {
        service.answer("POST", "/v1/auth/apple/start", {Answer::json(200, body)});
    }
};

TEST_F(BackendEndpoints, EachOperationSendsItsMethodPathAndBearerTokenOnlyWithAToken) {
    service.answer("POST", "/v1/account/sign-in", {Answer::json(200, accountJSON)});
    answerStart(Json{{"authorizationURL", authorizationURL()}}.dump());
    service.answer("POST", "/v1/auth/apple/complete",
                   {Answer::json(200, R"({"account":)" + accountJSON + R"(,"appleUserID":"apple-1"})")});
    service.answer("GET", "/v1/account", {Answer::json(200, accountJSON)});
    service.answer("DELETE", "/v1/account/session", {Answer::json(200, "{}")});
    service.answer("DELETE", "/v1/account", {Answer::json(200, "{}")});
    const BackendClient client = this->client();

    // The service records requests in the order they arrive and the table below is compared by
    // index, so these calls and its rows must keep the same order.
    EXPECT_EQ(client.signIn("id-token-77", "nonce-77", "sess-77", "device", "Some One", std::nullopt),
              account);
    EXPECT_EQ(client.startAppleSignIn("st", "nh", "vh", "device"), authorizationURL());
    EXPECT_EQ(client.completeAppleSignIn("st", "ticket", "verifier-77", "sess-77"),
              (AppleWebSignInResult{account, "apple-1"}));
    EXPECT_EQ(client.fetchAccount("token-9"), account);
    client.endSession("token-9");
    client.deleteAccount("token-9");

    const struct {
        std::string method;
        std::string target;
        // An absent value means that the header must be missing, not merely empty. The first three
        // operations carry no bearer token, and the last three send no content type.
        std::optional<std::string> authorization;
        std::optional<std::string> contentType;
    } expected[] = {
        {"POST", "/v1/account/sign-in", std::nullopt, "application/json"},
        {"POST", "/v1/auth/apple/start", std::nullopt, "application/json"},
        {"POST", "/v1/auth/apple/complete", std::nullopt, "application/json"},
        {"GET", "/v1/account", "Bearer token-9", std::nullopt},
        {"DELETE", "/v1/account/session", "Bearer token-9", std::nullopt},
        {"DELETE", "/v1/account", "Bearer token-9", std::nullopt},
    };
    const auto requests = service.requests();
    // Stops the test on a different count, since the loop uses the index of a request to read the
    // table.
    ASSERT_EQ(requests.size(), std::size(expected));
    for (std::size_t index = 0; index < requests.size(); ++index) {
        EXPECT_EQ(requests[index].method, expected[index].method);
        EXPECT_EQ(requests[index].target, expected[index].target);
        EXPECT_EQ(requests[index].header("Authorization"), expected[index].authorization)
            << expected[index].target;
        EXPECT_EQ(requests[index].header("Content-Type"), expected[index].contentType)
            << expected[index].target;
        EXPECT_EQ(requests[index].header("X-Quillmere-Distribution"), "direct");
    }
    // Comparing the whole object also catches a key too many. The start carries the hash of the
    // verifier, and the completion below carries the verifier itself.
    EXPECT_EQ(requests[1].json(),
              (Json{{"state", "st"}, {"nonceHash", "nh"}, {"verifierHash", "vh"}, {"deviceID", "device"}}));
    EXPECT_EQ(requests[2].json(), (Json{{"state", "st"},
                                        {"ticket", "ticket"},
                                        {"verifier", "verifier-77"},
                                        {"sessionToken", "sess-77"}}));
    // Covers the tokens, the nonce and the verifier that were sent, and also the email address,
    // which came in through the answers.
    expectLogWithout({"token-9", "sess-77", "id-token-77", "verifier-77", "nonce-77", "someone@example.com"});
}

TEST_F(BackendEndpoints, ANativeSignInSendsFiveKeysOrSixWithAnAuthorizationCode) {
    service.answer("POST", "/v1/account/sign-in", {Answer::json(200, accountJSON)});
    const BackendClient client = this->client();
    // An empty name is still sent as an empty string, so the first body has five keys. The missing
    // authorization code must leave its key out altogether, not send it as null.
    client.signIn("id-token", "nonce", "session", "device", "", std::nullopt);
    client.signIn("id-token", "nonce", "session", "device", "Some One", std::string("code-1"));
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].json(), (Json{{"identityToken", "id-token"},
                                        {"nonce", "nonce"},
                                        {"sessionToken", "session"},
                                        {"deviceID", "device"},
                                        {"name", ""}}));
    const Json withCode = requests[1].json();
    // The exact set of names shows that the code adds one key and displaces none of the other
    // five.
    EXPECT_EQ(keysOf(withCode), (std::set<std::string>{"identityToken", "nonce", "sessionToken", "deviceID",
                                                       "name", "authorizationCode"}));
    EXPECT_EQ(withCode["authorizationCode"], "code-1");
}

TEST_F(BackendEndpoints, AStartAnswerWhoseAddressFailsItsCheckIsUnreadable) {
    // The rows are, in turn, a host that only begins with the right name, a nonce other than the
    // expected "nh", plain http, text that is no URL, a value of the wrong type, and a good
    // address under the wrong key.
    const std::string refused[] = {
        Json{{"authorizationURL", authorizationURL("appleid.apple.com.example")}}.dump(),
        Json{{"authorizationURL", authorizationURL("appleid.apple.com", "raw-nonce")}}.dump(),
        Json{{"authorizationURL", "http://appleid.apple.com/auth/authorize?state=st&nonce=nh"}}.dump(),
        Json{{"authorizationURL", "not a url"}}.dump(),
        R"({"authorizationURL":42})",
        R"({"url":"https://appleid.apple.com/auth/authorize?state=st&nonce=nh"})",
    };
    const BackendClient client = this->client();
    for (const auto& body : refused) {
        // Scripts the next body for the same path, so one client can go through all the rows.
        answerStart(body);
        EXPECT_EQ(testing::backendErrorOf([&] { client.startAppleSignIn("st", "nh", "vh", "device"); }),
                  BackendError::invalidResponse())
            << body;
    }
}

TEST_F(BackendEndpoints, CompletionWithoutTheAppleUserIsUnreadable) {
    // The account itself is complete; just the appleUserID beside it is missing, and that alone
    // must make the answer unreadable.
    service.answer("POST", "/v1/auth/apple/complete",
                   {Answer::json(200, R"({"account":)" + accountJSON + "}")});
    EXPECT_EQ(
        testing::backendErrorOf([&] { client().completeAppleSignIn("st", "ticket", "verifier", "session"); }),
        BackendError::invalidResponse());
}

TEST_F(BackendEndpoints, EndingASessionNeedsAJSONAnswerAndAnExpiredTokenIsRefused) {
    const BackendClient client = this->client();
    // The two answers are given out in turn: the first call gets an empty JSON object, the second
    // a 204 without a body. The second status also reports success, so it is the missing JSON that
    // fails the call.
    service.answer("DELETE", "/v1/account/session", {Answer::json(200, "{}"), Answer::json(204, "")});
    EXPECT_NO_THROW(client.endSession("t"));
    EXPECT_EQ(testing::backendErrorOf([&] { client.endSession("t"); }), BackendError::invalidResponse());
    service.answer("DELETE", "/v1/account", {Answer::json(401, R"({"error":"expired"})")});
    // The 401 must reach the caller as a status and not as an unreadable answer, so that an
    // expired session can be told from a malformed reply.
    EXPECT_EQ(testing::backendErrorOf([&] { client.deleteAccount("t"); }), BackendError::status(401));
}

TEST_F(BackendEndpoints, ABodyThatCannotBeEncodedIsNeverSent) {
    const BackendClient client = this->client();
    // The byte FF cannot occur in UTF-8, so the name has no JSON form. The test leaves the type of
    // the exception open and checks that it is thrown before a request is sent or a log record
    // written.
    EXPECT_ANY_THROW(client.signIn("id-token", "nonce", "session", "device", "bad \xFF name", std::nullopt));
    EXPECT_TRUE(service.requests().empty());
    EXPECT_TRUE(log->records().empty());
}

} // namespace
} // namespace quillmere
