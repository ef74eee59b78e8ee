/*
 * Pins down the URLs that FTPSConfiguration builds from a profile and a path, and the hosts and
 * paths it refuses. The URL tests go through configurationFor and then url(), which returns the
 * finished string or throws: a RemoteError for a bad path, a ConnectionValidationError for a bad
 * host. The remaining tests cover the line break check and the parts that two configurations must
 * not have in common. No request is sent.
 */
#include "QuillmereCore/ConnectionValidationError.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereFTPS/FTPSConfiguration.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

// Each call makes a new profile and a new configuration, so two calls with equal arguments give
// the independent pair that the last test compares.
FTPSConfiguration configurationFor(std::string host, std::uint16_t port,
                                   ConnectionProtocol protocol = ConnectionProtocol::ftpsExplicit) {
    auto profile = ConnectionProfile::make(UUID::random(), "Server", std::move(host), port, "alice", protocol,
                                           AuthenticationMethod::password, UUID::random(), "/", 2);
    return FTPSConfiguration::make(profile, "secret", FTPSConfiguration::defaultTimeout, std::nullopt, {},
                                   AppLogger("ftps"));
}

TEST(FTPSConfigurationURL, EncodesEverythingButUnreservedCharactersAndSlashes) {
    const auto configuration = configurationFor("files.example", 21);
    // The first slash after the port ends the server part and the path follows with its own slash,
    // hence the double one; libcurl reads that as a path from the root instead of one below the
    // login folder. Escaping works on UTF-8 bytes: "é" is C3 A9 and becomes %C3%A9. A semicolon
    // must not stay bare, since libcurl takes a trailing ";type=" as a transfer option.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/", "ftp://files.example:21//"},
        {"/pub/a b.txt", "ftp://files.example:21//pub/a%20b.txt"},
        {"/x/#?%", "ftp://files.example:21//x/%23%3F%25"},
        {"/Ünï/é", "ftp://files.example:21//%C3%9Cn%C3%AF/%C3%A9"},
        {"/a-b.c_d~e/0-9", "ftp://files.example:21//a-b.c_d~e/0-9"},
        {"/glob/a*b/", "ftp://files.example:21//glob/a%2Ab/"},
        {"/semi;colon@at", "ftp://files.example:21//semi%3Bcolon%40at"},
    };
    for (const auto& [path, url] : cases) {
        EXPECT_EQ(configuration.url(path), url) << path;
    }
}

TEST(FTPSConfigurationURL, SchemeFollowsTheTLSMode) {
    // Implicit TLS starts with the first byte and needs the ftps scheme. Explicit TLS begins as
    // plain FTP and is upgraded later, so its URL keeps ftp.
    EXPECT_EQ(configurationFor("127.0.0.1", 990, ConnectionProtocol::ftpsImplicit).url("/a"),
              "ftps://127.0.0.1:990//a");
    EXPECT_EQ(configurationFor("127.0.0.1", 2121, ConnectionProtocol::ftpsExplicit).url("/a"),
              "ftp://127.0.0.1:2121//a");
}

TEST(FTPSConfigurationURL, IPv6LiteralsGoInBrackets) {
    // Without brackets the address's own colons would run into the one before the port. A host
    // that already has them must not get a second pair.
    EXPECT_EQ(configurationFor("2001:db8::1", 21).url("/"), "ftp://[2001:db8::1]:21//");
    EXPECT_EQ(configurationFor("[2001:db8::1]", 21).url("/"), "ftp://[2001:db8::1]:21//");
}

TEST(FTPSConfigurationURL, PathsThatWouldBreakACommandLineAreRefused) {
    const auto configuration = configurationFor("files.example", 21);
    // The last entry gives its length, 4, because a plain C string would end at the NUL and leave
    // "/a", which is a valid path. The empty path is refused along with the broken ones.
    for (const std::string path :
         {std::string(), std::string("/a\nb"), std::string("/a\rb"), std::string("/a\0b", 4)}) {
        try {
            configuration.url(path);
            ADD_FAILURE() << "accepted a path of " << path.size() << " bytes";
        } catch (const RemoteError& error) {
            EXPECT_EQ(error.errorCase(), RemoteError::Case::invalidResponse);
        }
    }
}

// libcurl refuses a control character anywhere in the path, escaped or not, so no request can name such an
// item: the URL is refused for the item's name, not sent to fail as a malformed one. Every other byte is
// escaped and reaches the server as it was listed.
TEST(FTPSConfigurationURL, PathsNoRequestCanCarryAreRefusedForTheirNames) {
    const auto configuration = configurationFor("files.example", 21);
    // The samples include 0x01 and 0x1F, the two ends of the control range between NUL and the
    // space. A space itself is allowed and escaped. Line feed, carriage return and NUL are left to
    // the test above, which expects a different error case.
    for (const std::string path : {"/bell\a.txt", "/esc\x1B[31m", "/tab\tname", "/\x01/a", "/a/\x1F"}) {
        // The predicate and url() have to agree, or a name could pass the check and still fail
        // when its request is built.
        EXPECT_FALSE(isRequestablePath(path)) << path;
        try {
            configuration.url(path);
            ADD_FAILURE() << "accepted " << path;
        } catch (const RemoteError& error) {
            EXPECT_EQ(error.errorCase(), RemoteError::Case::unrequestableName) << path;
        }
    }
    // The rule stops at 0x1F. DEL (7F), the control character U+0085 (C2 85) and the direction
    // mark U+202E (E2 80 AE) are escaped byte by byte and let through.
    EXPECT_EQ(configuration.url("/del\x7F/c1\xC2\x85/rlo\xE2\x80\xAE"),
              "ftp://files.example:21//del%7F/c1%C2%85/rlo%E2%80%AE");
    EXPECT_TRUE(isRequestablePath("/del\x7F/c1\xC2\x85"));
}

TEST(FTPSConfigurationURL, HostsThatWouldBendTheURLAreRefused) {
    // Such a host would carry user information, another path or a query into the URL, and with it the
    // request somewhere else.
    for (const std::string host : {"user@evil.example", "evil.example/other", "evil.example?x",
                                   "evil.example#x", "host name", "", "exa mple:21"}) {
        try {
            // Making the configuration and building the URL both happen inside the try, so the
            // test accepts the refusal from either step.
            configurationFor(host, 21).url("/");
            ADD_FAILURE() << "accepted host " << host;
        } catch (const ConnectionValidationError& error) {
            EXPECT_EQ(error.errorCase(), ConnectionValidationError::Case::invalidHost) << host;
        }
    }
}

TEST(FTPSConfiguration, LineBreakCheckFindsNULLineFeedAndCarriageReturnOnly) {
    // The tab passes here although isRequestablePath refuses it in a path: this check looks only
    // for the three characters that can end a command line or a C string.
    EXPECT_FALSE(containsLineBreakOrNUL("plain text with spaces\tand tabs"));
    EXPECT_FALSE(containsLineBreakOrNUL("Ünïcødé 日本語"));
    EXPECT_TRUE(containsLineBreakOrNUL("a\nb"));
    EXPECT_TRUE(containsLineBreakOrNUL("a\rb"));
    // The explicit length of 3 keeps the NUL inside the view; otherwise it would end after "a" and
    // nothing would be found.
    EXPECT_TRUE(containsLineBreakOrNUL(std::string_view("a\0b", 3)));
}

TEST(FTPSConfiguration, EachConnectionHasItsOwnIdentifierTrustAndShare) {
    const auto first = configurationFor("127.0.0.1", 21);
    const auto second = configurationFor("127.0.0.1", 21);
    EXPECT_NE(first.diagnosticID, second.diagnosticID);
    EXPECT_EQ(first.sessionTag(), "session=" + first.diagnosticID.uuidString());
    // The pointers are checked before the handles are read through them below.
    ASSERT_TRUE(first.trust && first.share && second.share);
    // Compares the pointers, not the contents: two equal but separate trusts are what is wanted,
    // so that an approval given in one is not seen by the other.
    EXPECT_NE(first.trust, second.trust);
    EXPECT_NE(first.share->handle(), second.share->handle());
}

} // namespace
} // namespace quillmere
