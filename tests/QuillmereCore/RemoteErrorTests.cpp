/*
 * Checks the two texts a remote or keychain error carries: the sentence for the user and the short
 * diagnostic line. Most remote cases are plain, but the two approval cases carry a host key or a
 * certificate, so they are built through their own factories and compared by payload too.
 * Diagnostic lines are matched in full, so any payload detail added to them would fail a test.
 */
#include "QuillmereCore/KeychainError.h"
#include "QuillmereCore/RemoteError.h"
#include "support/TestCertificate.h"

#include <gtest/gtest.h>
#include <regex>

namespace quillmere {
namespace {

using Case = RemoteError::Case;

TEST(RemoteErrorTest, EveryCaseHasItsMessageAndASecretFreeDiagnosticText) {
    // The plain cases only. The host key and certificate approvals are left out because they
    // cannot be built from a case alone.
    const std::pair<Case, std::string_view> rows[] = {
        {Case::disconnected, "The connection was interrupted. Quillmere will reconnect."},
        {Case::timedOut, "The server stopped responding. Quillmere will reconnect."},
        {Case::permissionDenied, "The server denied access to this item."},
        {Case::fileNotFound, "The remote item no longer exists."},
        {Case::invalidResponse, "The server returned an unexpected response."},
        {Case::credentialsMissing,
         "Credentials are unavailable. They may still be syncing from another computer. "
         "Edit the connection to add them."},
        {Case::authenticationFailed,
         "Authentication failed. The server rejected the sign-in details. Edit the "
         "connection to check the username and password or SSH key."},
        {Case::invalidPrivateKey,
         "The private key or its passphrase could not be read. Use an OpenSSH Ed25519 key (with or without a "
         "passphrase), or an unencrypted PEM ECDSA key. RSA keys are not supported in this version."},
        {Case::unsupportedFile, "This item is not a regular file or folder."},
        {Case::tlsCertificateInvalid,
         "The server's TLS certificate was not approved. Reconnect to review the certificate."},
        {Case::tlsRequired, "A secure FTP connection could not be established. Check whether the server uses "
                            "explicit or implicit TLS and verify its port."},
        {Case::ftpCommandUnsupported,
         "The FTP server does not support a required command or directory listing format."},
        {Case::resumeUnsupported,
         "The FTP server cannot resume this download. Restart the download to begin again."},
        {Case::unrequestableName,
         "Quillmere cannot download this item over FTP: its name holds a control character, which libcurl, "
         "the library that makes its FTP requests, refuses to send. Trying again cannot help: rename the "
         "item "
         "on the server, then download it under its new name."},
        {Case::unreachable, "The server could not be reached. Check that it is running and that the "
                            "connection's server and port are right. Quillmere will reconnect."},
        {Case::tooManyConnections, "The server has too many connections open for this account. Downloads go "
                                   "on once one of them closes; to browse, try again then."},
    };
    for (const auto& [errorCase, message] : rows) {
        const RemoteError error(errorCase);
        EXPECT_EQ(std::string_view(error.what()), message);
        // Expects the free function to give the type name, a dot and the case name, for example
        // "RemoteError.timedOut", with nothing from the message.
        EXPECT_EQ(diagnosticText(error), "RemoteError." + std::string(RemoteError::caseName(errorCase)));
    }
    EXPECT_EQ(RemoteError::timedOut().diagnosticText(), "RemoteError.timedOut");
    // An approval without its payload would leave nothing for the user to verify, so building one
    // from the bare case is refused with std::invalid_argument.
    EXPECT_THROW(RemoteError{Case::hostKeyApproval}, std::invalid_argument);
    EXPECT_THROW(RemoteError{Case::tlsCertificateApproval}, std::invalid_argument);
}

TEST(RemoteErrorTest, HostKeyApprovalCarriesTheKeyButNeverLogsIt) {
    // The two errors differ only in the last argument, which says whether the server's key
    // replaces a known one. It selects the sterner message and is the only part of the payload
    // that appears in the diagnostic text.
    const auto changed = RemoteError::hostKeyApproval("ssh-ed25519 AAAAC3Nza", "SHA256:abcdef", true);
    const auto first = RemoteError::hostKeyApproval("ssh-ed25519 AAAAC3Nza", "SHA256:abcdef", false);
    EXPECT_STREQ(changed.what(),
                 "The server's SSH identity has changed. Verify its fingerprint before trusting it.");
    EXPECT_STREQ(first.what(), "Verify this server's SSH fingerprint before connecting.");
    EXPECT_EQ(changed.diagnosticText(), "RemoteError.hostKeyApproval changed=true");
    EXPECT_EQ(first.diagnosticText(), "RemoteError.hostKeyApproval changed=false");
    // The payload comes back as a pointer, so the test stops here on null before reading through
    // it. For this case the certificate accessor must be null instead: an error carries the
    // payload of its own case only.
    ASSERT_NE(changed.hostKeyApprovalPayload(), nullptr);
    EXPECT_EQ(changed.hostKeyApprovalPayload()->key, "ssh-ed25519 AAAAC3Nza");
    EXPECT_EQ(changed.hostKeyApprovalPayload()->fingerprint, "SHA256:abcdef");
    EXPECT_EQ(changed.certificate(), nullptr);
}

TEST(RemoteErrorTest, EqualityComparesCaseAndPayload) {
    // Shorthand for a host key approval from key, fingerprint and changed flag. The comparisons
    // below vary one of the three at a time, so an equality that ignored any of them would fail.
    const auto key = [](std::string k, std::string f, bool c) {
        return RemoteError::hostKeyApproval(k, f, c);
    };
    EXPECT_EQ(RemoteError::timedOut(), RemoteError::timedOut());
    EXPECT_NE(RemoteError::timedOut(), RemoteError::disconnected());
    EXPECT_EQ(key("k", "f", true), key("k", "f", true));
    EXPECT_NE(key("k", "f", true), key("k", "f", false));
    EXPECT_NE(key("k", "f", true), key("k2", "f", true));
    EXPECT_NE(key("k", "f", true), key("k", "f2", true));

    // One certificate is made and reused, so the approvals below share the same bytes and differ
    // only in the issue. Equal bytes with another issue must still count as a different error.
    const auto der = testing::makeTestCertificate().der;
    const auto approval =
        RemoteError::tlsCertificateApproval(TLSCertificate(der, TLSCertificate::Issue::untrusted));
    EXPECT_EQ(approval,
              RemoteError::tlsCertificateApproval(TLSCertificate(der, TLSCertificate::Issue::untrusted)));
    EXPECT_NE(approval,
              RemoteError::tlsCertificateApproval(TLSCertificate(der, TLSCertificate::Issue::expired)));
    // Both cases concern a certificate, but one asks for approval and the other reports that
    // approval was not given, so they must not compare equal.
    EXPECT_NE(approval, RemoteError::tlsCertificateInvalid());
}

TEST(RemoteErrorTest, CertificateApprovalLogsOnlyTheFingerprint) {
    const TLSCertificate certificate(testing::makeTestCertificate().der, TLSCertificate::Issue::nameMismatch);
    const auto error = RemoteError::tlsCertificateApproval(certificate);
    EXPECT_STREQ(error.what(), "The server's TLS certificate needs your approval before connecting.");
    const std::string text = error.diagnosticText();
    // The next check uses the certificate's own fingerprint and would match whatever its format,
    // so the length is fixed separately. The prefix up to the equals sign takes 42 characters,
    // leaving 95: 32 bytes of two hexadecimal digits with 31 separators between them.
    EXPECT_EQ(text.size(), 137u);
    EXPECT_EQ(text, "RemoteError.tlsCertificateApproval SHA256=" + certificate.sha256Fingerprint());
    ASSERT_NE(error.certificate(), nullptr);
    EXPECT_EQ(*error.certificate(), certificate);
}

TEST(KeychainErrorTest, MessageAndDiagnosticTextCarryTheStatus) {
    // A status with no description of its own gets a general phrase, and the number is still added
    // so the cause can be looked up.
    const KeychainError unknown(-12345);
    EXPECT_STREQ(unknown.what(), "Could not access the synced credential: Keychain access failed. (-12345)");
    EXPECT_EQ(diagnosticText(unknown), "Keychain OSStatus=-12345");
    const KeychainError unavailable(KeychainError::notAvailable);
    EXPECT_EQ(unavailable.status(), -25291);
    // The description of this status is left open by the pattern, which requires only that there
    // is one; the lead-in and the number in parentheses are fixed.
    EXPECT_TRUE(std::regex_match(std::string(unavailable.what()),
                                 std::regex("Could not access the synced credential: .+ \\(-25291\\)")));
    // Equality goes by the numeric status, so an error built from the raw number equals one built
    // from the named constant.
    EXPECT_EQ(KeychainError(-26275), KeychainError(KeychainError::decode));
    EXPECT_FALSE(KeychainError(-25300) == KeychainError(-25308));
}

} // namespace
} // namespace quillmere
