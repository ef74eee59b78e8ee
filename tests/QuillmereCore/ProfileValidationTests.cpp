/*
 * Checks which connection profiles pass validation, which error comes first when several things
 * are wrong, and the exact text each error shows. Each row of the main table starts from a profile
 * known to be valid, applies one small change and compares the outcome, so a failure points at
 * that change. Many rows come in pairs that show FTPS refusing what SFTP accepts, so a rule moved
 * from one protocol to both would break a row.
 */
#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereCore/ConnectionValidationError.h"

#include <functional>
#include <gtest/gtest.h>
#include <optional>

namespace quillmere {
namespace {

using Case = ConnectionValidationError::Case;

// The baseline must pass for every protocol used below, otherwise rows would fail for reasons
// unrelated to their change. Password authentication is chosen because FTPS accepts nothing else,
// and the port is left unset, which is valid.
ConnectionProfile validProfile(ConnectionProtocol protocol) {
    return ConnectionProfile::make(UUID::random(), "Server", "files.example.test", std::nullopt, "alice",
                                   protocol, AuthenticationMethod::password, UUID::random(), ".", 3);
}

// Turns the exception into a value the table can compare: nullopt means validate returned
// normally. An exception of another type is not caught, so it fails the test instead of passing as
// a result.
std::optional<Case> failure(const ConnectionProfile& profile) {
    try {
        profile.validate();
        return std::nullopt;
    } catch (const ConnectionValidationError& error) {
        return error.errorCase();
    }
}

TEST(ProfileValidationTest, ReportsTheFirstFailingCheck) {
    using P = ConnectionProtocol;
    // One scenario: apply edits a valid profile in place, and expected is the single case that
    // must be reported, or nullopt if the edited profile is still valid.
    struct Row {
        const char* what;
        P protocol;
        std::function<void(ConnectionProfile&)> apply;
        std::optional<Case> expected;
    };
    // A name counts as empty when it holds only white space, including Unicode line separators,
    // yet a user name or folder of one space is accepted. Strings with NUL are built with an
    // explicit length, because the constructor from a plain literal would stop at the first NUL:
    // "a\0b" would shrink to "a" and pass.
    const Row rows[] = {
        {"valid sftp", P::sftp, [](auto&) {}, std::nullopt},
        {"valid explicit", P::ftpsExplicit, [](auto&) {}, std::nullopt},
        {"valid implicit", P::ftpsImplicit, [](auto&) {}, std::nullopt},
        {"name of spaces", P::sftp, [](auto& p) { p.name = "   "; }, Case::emptyName},
        {"name of line breaks", P::sftp, [](auto& p) { p.name = "\n\t\u2028"; }, Case::emptyName},
        {"name with spaces around", P::sftp, [](auto& p) { p.name = " a "; }, std::nullopt},
        {"host of spaces and tabs", P::sftp, [](auto& p) { p.host = " \t "; }, Case::invalidHost},
        {"host of ideographic space", P::sftp, [](auto& p) { p.host = "\u3000"; }, Case::invalidHost},
        {"host with NUL", P::sftp, [](auto& p) { p.host = std::string("a\0b", 3); }, Case::invalidHost},
        {"port 0", P::sftp, [](auto& p) { p.port = 0; }, Case::invalidPort},
        {"port 65535", P::ftpsImplicit, [](auto& p) { p.port = 65535; }, std::nullopt},
        {"empty user", P::sftp, [](auto& p) { p.username = ""; }, Case::invalidUsername},
        {"user of one space", P::ftpsExplicit, [](auto& p) { p.username = " "; }, std::nullopt},
        {"user with NUL sftp", P::sftp, [](auto& p) { p.username = std::string("a\0", 2); },
         Case::invalidUsername},
        {"user with NUL ftps", P::ftpsExplicit, [](auto& p) { p.username = std::string("\0", 1); },
         Case::invalidUsername},
        {"empty folder", P::sftp, [](auto& p) { p.defaultRemoteDirectory = ""; },
         Case::invalidRemoteDirectory},
        {"folder with NUL", P::sftp, [](auto& p) { p.defaultRemoteDirectory = std::string("/\0", 2); },
         Case::invalidRemoteDirectory},
        {"folder of a space", P::ftpsExplicit, [](auto& p) { p.defaultRemoteDirectory = " "; }, std::nullopt},
        {"empty name and port 0", P::sftp,
         [](auto& p) {
             // Both the name and the port are wrong; the name is checked first, so emptyName is
             // the one reported.
             p.name = "";
             p.port = 0;
         },
         Case::emptyName},
        {"sftp host with spaces and key", P::sftp,
         [](auto& p) {
             // SFTP accepts spaces around the host as well as key authentication. The next row
             // makes the same two changes under FTPS and must fail.
             p.host = " files.example.test ";
             p.authentication = AuthenticationMethod::privateKey;
         },
         std::nullopt},
        {"ftps with key before host", P::ftpsExplicit,
         [](auto& p) {
             // Two FTPS rules are broken at once. The password rule has to be checked before the
             // one about white space in the host, so the result is ftpsRequiresPassword; the row
             // after it shows that the host alone gives invalidHost.
             p.host = " files.example.test ";
             p.authentication = AuthenticationMethod::privateKey;
         },
         Case::ftpsRequiresPassword},
        {"ftps host with spaces around", P::ftpsExplicit, [](auto& p) { p.host = " files.example.test "; },
         Case::invalidHost},
        {"ftps host with inner tab", P::ftpsImplicit, [](auto& p) { p.host = "files\texample"; },
         Case::invalidHost},
        {"ftps host with next line", P::ftpsImplicit, [](auto& p) { p.host = "files\u0085"; },
         Case::invalidHost},
        {"ftps host with @", P::ftpsExplicit, [](auto& p) { p.host = "user@files"; }, Case::invalidHost},
        {"sftp host with @", P::sftp, [](auto& p) { p.host = "user@files"; }, std::nullopt},
        {"ftps host with /", P::ftpsExplicit, [](auto& p) { p.host = "files/x"; }, Case::invalidHost},
        {"ftps host with ?", P::ftpsExplicit, [](auto& p) { p.host = "files?"; }, Case::invalidHost},
        {"ftps host with #", P::ftpsExplicit, [](auto& p) { p.host = "files#"; }, Case::invalidHost},
        {"ftps host with backslash", P::ftpsExplicit, [](auto& p) { p.host = "files\\x"; },
         Case::invalidHost},
        {"ftps IPv6 host", P::ftpsExplicit, [](auto& p) { p.host = "::1"; }, std::nullopt},
        {"ftps user ending in LF", P::ftpsExplicit, [](auto& p) { p.username = "alice\n"; },
         Case::invalidUsername},
        {"ftps user with CR", P::ftpsImplicit, [](auto& p) { p.username = "a\rb"; }, Case::invalidUsername},
        {"sftp user ending in LF", P::sftp, [](auto& p) { p.username = "alice\n"; }, std::nullopt},
        {"ftps folder with CRLF", P::ftpsExplicit, [](auto& p) { p.defaultRemoteDirectory = "/a\r\n"; },
         Case::invalidRemoteDirectory},
        {"sftp folder with LF", P::sftp, [](auto& p) { p.defaultRemoteDirectory = "/a\n"; }, std::nullopt},
        {"ftps user before folder", P::ftpsExplicit,
         [](auto& p) {
             // Each value holds a line break, which FTPS refuses in both places. The user name is
             // checked before the folder, so swapping those checks would change the reported case.
             p.username = "a\n";
             p.defaultRemoteDirectory = "b\n";
         },
         Case::invalidUsername},
    };
    for (const auto& row : rows) {
        // A fresh profile for each row keeps one row's edits from leaking into the next.
        ConnectionProfile profile = validProfile(row.protocol);
        row.apply(profile);
        EXPECT_EQ(failure(profile), row.expected) << row.what;
    }
}

TEST(ProfileValidationTest, EveryCaseHasItsMessageAndDiagnosticText) {
    // The messages are compared word for word, so any change to the wording has to be made here as
    // well.
    const std::pair<Case, std::string_view> rows[] = {
        {Case::emptyName, "This connection needs a name. Enter one, then save it again."},
        {Case::invalidHost, "This connection needs a server. Enter its host name or IP address."},
        {Case::invalidPort, "The port number must be between 1 and 65535. Use the default for the selected "
                            "protocol unless the server uses a different one."},
        {Case::invalidUsername,
         "This connection needs a user name. Enter the name you sign in to the server with."},
        {Case::invalidRemoteDirectory,
         "This connection needs a folder to open on the server. Enter a single dot "
         "to use the folder the server opens in."},
        {Case::invalidConcurrencyLimit, "The number of simultaneous downloads must be between 1 and 16."},
        {Case::ftpsRequiresPassword, "FTP over TLS requires password authentication."},
    };
    // Ties the table to the full list of cases: adding a case without a row here stops the test
    // before the loop.
    ASSERT_EQ(std::size(rows), ConnectionValidationError::allCases.size());
    for (const auto& [errorCase, message] : rows) {
        const ConnectionValidationError error(errorCase);
        EXPECT_EQ(std::string_view(error.what()), message);
        // what() carries the sentence for the user, while the diagnostic text is built only from
        // the type and case names. It therefore does not depend on the wording of the message.
        EXPECT_EQ(diagnosticText(error),
                  "ConnectionValidationError." + std::string(ConnectionValidationError::caseName(errorCase)));
    }
    EXPECT_EQ(ConnectionValidationError(Case::invalidHost).diagnosticText(),
              "ConnectionValidationError.invalidHost");
    // Two separately built errors are equal when their case is the same; identity plays no part.
    EXPECT_EQ(ConnectionValidationError(Case::invalidHost), ConnectionValidationError(Case::invalidHost));
    EXPECT_FALSE(ConnectionValidationError(Case::invalidHost) ==
                 ConnectionValidationError(Case::invalidPort));
}

} // namespace
} // namespace quillmere
