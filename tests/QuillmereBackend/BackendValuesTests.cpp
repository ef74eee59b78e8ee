/*
 * Checks the backend's value types: channel texts, the service configuration, the client identity,
 * error messages and the JSON models. No request is sent; the one client built here only makes a
 * request value. Most checks compare by equality, by exact text or by a round trip through JSON,
 * and lists of bad inputs show where each reader draws its line.
 */
#include "BackendTestSupport.h"
#include "QuillmereBackend/ApplicationInfo.h"
#include "QuillmereBackend/BackendClient.h"
#include "QuillmereBackend/BackendConfiguration.h"
#include "QuillmereBackend/BackendError.h"
#include "QuillmereBackend/BackendModels.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <stdexcept>

namespace quillmere {
namespace {

// The two readers differ in strictness. distributionChannelFromText gives nothing for an unknown
// text, while distributionChannelForBuildValue always picks a channel, so a misspelt "dIrect"
// becomes appStore there.
TEST(DistributionChannel, ReadsExactlyItsTwoTextsAndCodesAsText) {
    EXPECT_EQ(distributionChannelFromText("direct"), DistributionChannel::direct);
    EXPECT_EQ(distributionChannelFromText("app-store"), DistributionChannel::appStore);
    for (const char* other : {"Direct", "DIRECT", "appStore", "", " direct"}) {
        EXPECT_EQ(distributionChannelFromText(other), std::nullopt) << other;
    }
    // What the build names: "direct" alone is direct; every other text is the store.
    EXPECT_EQ(distributionChannelForBuildValue("direct"), DistributionChannel::direct);
    for (const char* other : {"dIrect", "app-store", "", "12"}) {
        EXPECT_EQ(distributionChannelForBuildValue(other), DistributionChannel::appStore) << other;
    }
    EXPECT_EQ(json::serialize(toJson(DistributionChannel::direct)), R"("direct")");
    EXPECT_EQ(distributionChannelFromJson(json::parse(R"("app-store")")), DistributionChannel::appStore);
    // Unlike the text reader, the JSON reader throws, both for an unknown text and for a value
    // that is not a string.
    EXPECT_THROW(distributionChannelFromJson(json::parse(R"("store")")), JsonDecodingError);
    EXPECT_THROW(distributionChannelFromJson(json::parse("1")), JsonDecodingError);
}

TEST(BackendConfiguration, AcceptsHTTPSAndPlainHTTPOnlyOnTheLoopbackAddress) {
    for (const char* usable : {"https://service.example", "https://service.example/api",
                               "http://127.0.0.1:8080", "http://127.0.0.1"}) {
        EXPECT_NO_THROW(BackendConfiguration(usable, "X-Quillmere")) << usable;
    }
    for (const char* refused : {"http://service.example", "http://localhost:80", "ftp://127.0.0.1",
                                "https://user@service.example", "https://service.example/?a=b",
                                "https://service.example/#top", "https://", "service.example", ""}) {
        EXPECT_THROW(BackendConfiguration(refused, "X-Quillmere"), std::invalid_argument) << refused;
    }
    // The header prefix counts in the comparison, not just the address.
    EXPECT_NE(BackendConfiguration("https://a.example", "X-Quillmere"),
              BackendConfiguration("https://a.example", "X-Other"));
}

TEST(BackendConfiguration, TheApplicationsServiceIsTheBuildsHTTPSAddressWhateverTheEnvironmentSays) {
    // Set before anything in this process asks for the configuration (CTest runs each test on its own):
    // whoever sets a user's environment gets neither the token nor the archives, encrypted or not.
    ASSERT_EQ(::setenv("QUILLMERE_SERVICE_URL", "http://127.0.0.1:4567", 1), 0);
    const BackendConfiguration standard = BackendConfiguration::standard();
    EXPECT_EQ(standard.baseURL(), applicationInfo::serviceURL);
    EXPECT_EQ(standard.scheme(), "https");
    EXPECT_EQ(standard.headerPrefix(), "X-Quillmere");
    EXPECT_EQ(BackendConfiguration::standard(), standard);

    const BackendClient client = BackendClient::standard();
    EXPECT_EQ(client.configuration(), standard);
    const BackendRequest request = client.makeRequest("v1/diagnostics", "POST", std::string("token"));
    EXPECT_TRUE(request.url.starts_with(std::string(applicationInfo::serviceURL) + "/")) << request.url;
    ::unsetenv("QUILLMERE_SERVICE_URL");
}

TEST(ClientIdentity, TheRunningApplicationIsTheDirectBuildOfItsVersion) {
    const ClientIdentity current = ClientIdentity::current();
    EXPECT_EQ(current, ClientIdentity::current());
    EXPECT_EQ(current.bundleID, "com.orvik.Quillmere");
    EXPECT_EQ(current.channel, DistributionChannel::direct);
    // Version and build need only be non-empty, so a new release does not break the test.
    EXPECT_FALSE(current.version.empty());
    EXPECT_FALSE(current.build.empty());
    // A copy with one field changed, so the inequality shows that the channel takes part in the
    // comparison.
    ClientIdentity store = current;
    store.channel = DistributionChannel::appStore;
    EXPECT_NE(store, current);
}

TEST(BackendError, MessagesAndDiagnosticTexts) {
    // 401, 403, 413, 429 and 503 have messages of their own, while 404 and 0 get the general one
    // with the number filled in. The diagnostic text names the kind and, for a status, its number;
    // a transport error's detail appears in the message only.
    const struct {
        BackendError error;
        std::string message;
        std::string diagnostic;
    } cases[] = {
        {BackendError::status(401), "Your sign-in expired. Sign in with Apple again.",
         "BackendError.status(401)"},
        {BackendError::status(403), "This is not available for this version of Quillmere.",
         "BackendError.status(403)"},
        {BackendError::status(413),
         "The log archive is too large to send. Choose a shorter timeframe and try again.",
         "BackendError.status(413)"},
        {BackendError::status(429), "Too many requests. Wait a little and try again.",
         "BackendError.status(429)"},
        {BackendError::status(503), "The Quillmere service is not available right now. Try again later.",
         "BackendError.status(503)"},
        {BackendError::status(404), "The Quillmere service could not complete the request (HTTP 404).",
         "BackendError.status(404)"},
        {BackendError::status(0), "The Quillmere service could not complete the request (HTTP 0).",
         "BackendError.status(0)"},
        {BackendError::transport("Timeout was reached"),
         "Could not reach the Quillmere service: Timeout was reached", "BackendError.transport"},
        {BackendError::invalidResponse(),
         "The Quillmere service gave an answer this version does not understand.",
         "BackendError.invalidResponse"},
    };
    for (const auto& c : cases) {
        // what() returns a C string, but the other side is a std::string, so the characters are
        // compared and not the pointers.
        EXPECT_EQ(c.error.what(), c.message);
        EXPECT_EQ(c.error.diagnosticText(), c.diagnostic);
        EXPECT_EQ(diagnosticText(c.error), c.diagnostic);
    }
    // Equality sees the transport detail and the diagnostic text does not, so two unequal errors
    // can have the same diagnostic.
    EXPECT_NE(BackendError::transport("a"), BackendError::transport("b"));
    EXPECT_EQ(BackendError::transport("a").diagnosticText(), BackendError::transport("b").diagnosticText());
    EXPECT_NE(BackendError::status(500), BackendError::status(501));
    EXPECT_EQ(BackendError::invalidResponse(), BackendError::invalidResponse());
}

TEST(BackendModels, DecodeRequiresEveryKeyAndIgnoresUnknownOnes) {
    // The parentheses around the braced value keep the preprocessor from reading its commas as
    // separators between macro arguments.
    EXPECT_EQ(AccountSummary::fromJson(json::parse(R"({"accountID":"a","email":"e","name":"n","extra":1})")),
              (AccountSummary{"a", "e", "n"}));
    // In order: a missing key, a null, a number where text belongs, and an array in place of an
    // object. A null is not taken as an empty string.
    for (const char* broken :
         {R"({"accountID":"a","name":"n"})", R"({"accountID":"a","email":null,"name":"n"})",
          R"({"accountID":"a","email":3,"name":"n"})", R"(["a"])"}) {
        EXPECT_THROW(AccountSummary::fromJson(json::parse(broken)), JsonDecodingError) << broken;
    }

    // The second field is the token, and an empty one means there is none. The round trip must
    // keep it empty rather than fail on it.
    const StoredAccount noToken{"a", "", "apple", "e", "n"};
    EXPECT_FALSE(noToken.hasToken());
    EXPECT_EQ(StoredAccount::fromJson(noToken.toJson()), noToken);
    const StoredAccount signedIn{"a", "t", "apple", "e", "n"};
    EXPECT_TRUE(signedIn.hasToken());
    // The keys come out in alphabetical order, not in the order of the fields: "token" is the
    // second field but the last key.
    EXPECT_EQ(json::serialize(signedIn.toJson()),
              R"({"accountID":"a","appleUserID":"apple","email":"e","name":"n","token":"t"})");

    const DiagnosticReceipt receipt{"id", "REF-1", "2024-03-01T12:00:00Z"};
    EXPECT_EQ(DiagnosticReceipt::fromJson(receipt.toJson()), receipt);
    // The third value is missing here, and a receipt without it is refused like any other
    // incomplete object.
    EXPECT_THROW(DiagnosticReceipt::fromJson(json::parse(R"({"id":"i","reference":"r"})")),
                 JsonDecodingError);

    // The account is an object of its own with the Apple user ID beside it. The broken input below
    // has a complete account and lacks just that ID.
    const AppleWebSignInResult result{{"a", "e", "n"}, "apple"};
    EXPECT_EQ(AppleWebSignInResult::fromJson(result.toJson()), result);
    EXPECT_THROW(AppleWebSignInResult::fromJson(
                     json::parse(R"({"account":{"accountID":"a","email":"e","name":"n"}})")),
                 JsonDecodingError);
}

} // namespace
} // namespace quillmere
