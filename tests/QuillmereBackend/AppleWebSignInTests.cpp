/*
 * Checks the two gates of the web sign-in, the address that the browser is sent to and the
 * callback that comes back from it, and the URL parser's own rules. Both gates are table-driven:
 * each row is one address and its expected outcome, with most refused rows differing from an
 * accepted one in a single respect, so a failure points to the rule concerned. A refusal must be
 * the invalidResponse error in both. The parser test pins the details that such exact comparisons
 * need, such as keeping text undecoded and telling a missing value from an empty one.
 */
#include "QuillmereBackend/AppleWebSignIn.h"
#include "QuillmereBackend/BackendError.h"
#include "QuillmereBackend/URLComponents.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

const std::string ticket = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_9"; // 43 base64url characters

// Turns the validator's throw into a result the table can compare, for the fixed state "st" and
// nonce "nh". Another BackendError fails the test here, and an exception of another type is not
// caught.
bool passes(std::string_view address) {
    try {
        AppleWebSignIn::validateAuthorizationURL(address, "st", "nh");
        return true;
    } catch (const BackendError& error) {
        EXPECT_EQ(error, BackendError::invalidResponse());
        return false;
    }
}

TEST(AppleWebSignIn, TheAuthorizationAddressMustLeadToTheSignInPageWithThisStateAndNonce) {
    // The scheme, host and path must match exactly, including their case, and a port is refused
    // even when it is https's usual 443 or empty. State and nonce are compared after decoding:
    // "s%74" is "st", since %74 is "t". A repeated state is refused even though both values are
    // right, and unrelated items such as client_id are allowed.
    const struct {
        std::string address;
        bool passes;
    } cases[] = {
        {"https://appleid.apple.com/auth/authorize?state=st&nonce=nh", true},
        {"https://appleid.apple.com/auth/authorize?client_id=c&response_mode=form_post&nonce=nh&state=st",
         true},
        {"https://appleid.apple.com/auth/authorize?state=s%74&nonce=nh", true}, // items are percent-decoded
        {"https://appleid.apple.com:443/auth/authorize?state=st&nonce=nh", false},
        {"https://appleid.apple.com:/auth/authorize?state=st&nonce=nh", false},
        {"https://appleid.apple.com/auth/authorize?state=st&nonce=nh#frag", false},
        {"http://appleid.apple.com/auth/authorize?state=st&nonce=nh", false},
        {"https://appleid.apple.com/auth/authorize/?state=st&nonce=nh", false},
        {"https://appleid.apple.com/auth/Authorize?state=st&nonce=nh", false},
        {"https://APPLEID.apple.com/auth/authorize?state=st&nonce=nh", false},
        {"https://evil.example/auth/authorize?state=st&nonce=nh", false},
        {"https://appleid.apple.com.evil.example/auth/authorize?state=st&nonce=nh", false},
        {"https://user@appleid.apple.com/auth/authorize?state=st&nonce=nh", false},
        {"https://user:pw@appleid.apple.com/auth/authorize?state=st&nonce=nh", false},
        {"https://appleid.apple.com/auth/authorize?state=st&nonce=raw-nonce", false},
        {"https://appleid.apple.com/auth/authorize?state=st&state=st&nonce=nh", false},
        {"https://appleid.apple.com/auth/authorize?state=other&nonce=nh", false},
        {"https://appleid.apple.com/auth/authorize?state&nonce=nh", false},
        {"https://appleid.apple.com/auth/authorize?nonce=nh", false},
        {"https://appleid.apple.com/auth/authorize?", false},
        {"https://appleid.apple.com/auth/authorize", false},
        {"https://appleid.apple.com/auth/authorize?state=st&nonce=nh&bad=%zz", false},
        {"https://appleid.apple.com/auth/authorize?state=st&nonce=n h", false},
        {"//appleid.apple.com/auth/authorize?state=st&nonce=nh", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(passes(c.address), c.passes) << c.address;
    }
}

TEST(AppleWebSignIn, TheCallbackGivesTheTicketOrTheCancellationOfThisSignIn) {
    // The ticket must be 43 base64url characters after decoding. Dropping one and adding "+" or
    // "%2F" keeps the length at 43, so those rows fail on the character alone. "%C3%A9" decodes to
    // two bytes that form one character: after substr(1) that makes 43 characters, after substr(2)
    // 43 bytes, and neither way of counting may let it through.
    const struct {
        std::string callback;
        // Two levels of optional hold three outcomes: an empty outer one is a refusal, an empty
        // inner one a cancellation, and a string the ticket. A cancellation wins over a ticket in
        // the same callback, whereas another error value refuses the callback despite its ticket.
        std::optional<std::optional<std::string>> result; // none: refused
    } cases[] = {
        {"com.orvik.quillmere.auth://callback?state=st&ticket=" + ticket, ticket},
        {"com.orvik.quillmere.auth://callback?ticket=" + ticket + "&state=st&extra=1", ticket},
        {"com.orvik.quillmere.auth://callback?state=st&error=cancelled", std::optional<std::string>()},
        {"com.orvik.quillmere.auth://callback?state=st&error=cancelled&ticket=" + ticket,
         std::optional<std::string>()},
        {"com.orvik.quillmere.auth://callback?state=st&error&ticket=" + ticket, ticket}, // no value: ignored
        {"com.orvik.quillmere.auth://callback?state=st&error=denied&ticket=" + ticket, std::nullopt},
        {"com.orvik.quillmere.auth://callback?state=other&error=cancelled", std::nullopt},
        {"com.orvik.quillmere.auth://callback?state=other&ticket=" + ticket, std::nullopt},
        {"com.orvik.quillmere.auth://callback?ticket=" + ticket, std::nullopt},
        {"com.orvik.quillmere.auth://callback?state=st", std::nullopt},
        {"com.orvik.quillmere.auth://callback?state=st&ticket", std::nullopt},
        {"com.orvik.quillmere.auth://callback?state=st&ticket=" + ticket.substr(1), std::nullopt},
        {"com.orvik.quillmere.auth://callback?state=st&ticket=" + ticket + "A", std::nullopt},
        {"com.orvik.quillmere.auth://callback?state=st&ticket=" + ticket.substr(1) + "+", std::nullopt},
        {"com.orvik.quillmere.auth://callback?state=st&ticket=" + ticket.substr(1) + "%2F", std::nullopt},
        {"com.orvik.quillmere.auth://callback?state=st&ticket=" + ticket.substr(1) + "=", std::nullopt},
        {"com.orvik.quillmere.auth://callback?state=st&ticket=" + ticket.substr(1) + "%20", std::nullopt},
        {"com.orvik.quillmere.auth://callback?state=st&ticket=" + ticket.substr(1) + "%C3%A9", std::nullopt},
        {"com.orvik.quillmere.auth://callback?state=st&ticket=" + ticket.substr(2) + "%C3%A9", std::nullopt},
        {"com.orvik.quillmere.auth://callback?state=st&ticket=" + ticket.substr(1) + "%zz", std::nullopt},
        {"com.orvik.quillmere.auth://callback?state=st&state=st&ticket=" + ticket, std::nullopt},
        {"com.orvik.quillmere.auth://callback/?state=st&ticket=" + ticket, std::nullopt},
        {"com.orvik.quillmere.auth://other?state=st&ticket=" + ticket, std::nullopt},
        {"com.orvik.quillmere.auth://callback:1?state=st&ticket=" + ticket, std::nullopt},
        {"com.orvik.quillmere.auth://u@callback?state=st&ticket=" + ticket, std::nullopt},
        {"com.orvik.quillmere.auth://callback?state=st&ticket=" + ticket + "#f", std::nullopt},
        {"com.orvik.quillmere.auth://callback", std::nullopt},
        {"com.orvik.quillmere.auth://callback?", std::nullopt},
        {"other.scheme://callback?state=st&ticket=" + ticket, std::nullopt},
    };
    for (const auto& c : cases) {
        try {
            const auto result = AppleWebSignIn::parseCallback(c.callback, "st");
            // An assertion rather than an expectation, because the next line dereferences the
            // outer optional, which is empty for a callback that should have been refused.
            ASSERT_TRUE(c.result.has_value()) << c.callback << " was accepted";
            EXPECT_EQ(result, *c.result) << c.callback;
        } catch (const BackendError& error) {
            // Reached when the callback was refused, which is right just for the rows without a
            // result.
            EXPECT_FALSE(c.result.has_value()) << c.callback << " was refused";
            EXPECT_EQ(error, BackendError::invalidResponse());
        }
    }
}

TEST(URLComponents, SplitsWithoutNormalisingAndRefusesWhatIsNoURL) {
    const auto url = URLComponents::parse("https://u:p@host.example:8443/a/%2F/b?x=1&y&z=&=v#frag");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->user, "u");
    EXPECT_EQ(url->password, "p");
    EXPECT_EQ(url->host, "host.example");
    EXPECT_EQ(url->port, "8443");
    // The path stays encoded: decoding %2F would add a slash and change how the path divides into
    // segments.
    EXPECT_EQ(url->path, "/a/%2F/b");
    EXPECT_EQ(url->fragment, "frag");
    // "y" has no value while "z=" has an empty one, and "=v" keeps its empty name. The sign-in
    // callback depends on the first difference, as an error item without a value is ignored there.
    EXPECT_EQ(url->queryItems(),
              (std::vector<URLQueryItem>{{"x", "1"}, {"y", std::nullopt}, {"z", ""}, {"", "v"}}));
    EXPECT_EQ(url->string(), "https://u:p@host.example:8443/a/%2F/b?x=1&y&z=&=v#frag");
    EXPECT_EQ(URLComponents::parse("https://[::1]:80/")->host, "[::1]");
    // A plus sign stays a plus and is not read as a space, as form decoding would do.
    EXPECT_EQ(URLComponents::parse("a:b?q=1+2")->queryItems(), (std::vector<URLQueryItem>{{"q", "1+2"}}));
    // Without a question mark there is no list at all, which differs from an empty list.
    EXPECT_EQ(URLComponents::parse("https://h/")->queryItems(), std::nullopt);

    // In order: a space, two incomplete percent escapes, a port with a letter, a scheme starting
    // with a digit, raw non-ASCII bytes, an unclosed bracket, a second "#", a second "@", and
    // angle brackets.
    for (const char* broken :
         {"https://h/a b", "https://h/%", "https://h/%4", "https://h:12a/", "1https://h/",
          "https://h/\xC3\xA9", "https://[::1/", "https://h/#a#b", "https://a@b@c/", "https://h/<x>"}) {
        EXPECT_EQ(URLComponents::parse(broken), std::nullopt) << broken;
    }
    // The slash and the percent sign are encoded so that the text remains one segment and decodes
    // back to itself. The accented letter is encoded byte by byte, while ":", "@" and "!" may
    // stand in a path segment as they are.
    EXPECT_EQ(percentEncodedPathSegment("a/b c%\xC3\xA9:@!"), "a%2Fb%20c%25%C3%A9:@!");
}

} // namespace
} // namespace quillmere
