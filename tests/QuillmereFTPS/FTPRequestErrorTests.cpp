/*
 * Checks how a failed FTP request, described by a libcurl code, a reply code and a protocol trace,
 * is translated into one RemoteError. The two parameterised suites share one test body and fix the
 * precedence: certain libcurl codes decide alone, and the others leave the choice to the reply.
 * The remaining tests cover what can change that result, namely a captured certificate and the
 * flag for other logged-in sessions, as well as the diagnostic text, the mapping of verification
 * errors and the helper that translates exceptions on their way out.
 */
#include "QuillmereFTPS/FTPRequestError.h"
#include "support/TestCertificate.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using Case = RemoteError::Case;

// One row: the libcurl code, the FTP reply code with 0 for no reply, and the case expected from
// the pair.
struct TranslationCase {
    std::int32_t code;
    std::int64_t response;
    Case expected;
};

class FTPRequestErrorTranslation : public ::testing::TestWithParam<TranslationCase> {};

// The trace passed here is the same for each row, so the result can depend only on the two
// numbers. The text of what() must be that of the translated error.
TEST_P(FTPRequestErrorTranslation, MapsCodeFirstThenReply) {
    const auto& [code, response, expected] = GetParam();
    const FTPRequestError error(code, response, "USER 331");
    EXPECT_EQ(error.remoteError().errorCase(), expected) << "code " << code << " reply " << response;
    EXPECT_STREQ(error.what(), error.remoteError().what());
}

// Code 28 appears with replies 0, 550 and 421 to show that the reply has no say: 550 alone would
// mean fileNotFound. Code 7 is different: with reply 0 it is unreachable here, but with reply 227
// it is disconnected in the next suite.
INSTANTIATE_TEST_SUITE_P(
    LibcurlCodes, FTPRequestErrorTranslation,
    ::testing::Values(
        // A libcurl code in the first table decides, whatever the reply.
        TranslationCase{28, 0, Case::timedOut}, TranslationCase{28, 550, Case::timedOut},
        TranslationCase{28, 421, Case::timedOut}, TranslationCase{31, 0, Case::resumeUnsupported},
        TranslationCase{33, 550, Case::resumeUnsupported}, TranslationCase{36, 213, Case::resumeUnsupported},
        TranslationCase{35, 0, Case::tlsRequired}, TranslationCase{64, 530, Case::tlsRequired},
        TranslationCase{60, 0, Case::tlsCertificateInvalid},
        TranslationCase{67, 550, Case::authenticationFailed},
        TranslationCase{77, 0, Case::tlsCertificateInvalid},
        TranslationCase{83, 0, Case::tlsCertificateInvalid},
        TranslationCase{90, 0, Case::tlsCertificateInvalid},
        TranslationCase{91, 0, Case::tlsCertificateInvalid},
        // libcurl refused the request itself: never a lost connection, whatever the reply before it.
        TranslationCase{3, 0, Case::unrequestableName}, TranslationCase{3, 226, Case::unrequestableName},
        TranslationCase{1, 0, Case::tlsRequired}, TranslationCase{2, 0, Case::tlsRequired},
        TranslationCase{4, 0, Case::tlsRequired}, TranslationCase{43, 0, Case::tlsRequired},
        TranslationCase{48, 230, Case::tlsRequired},
        // No connection was ever made: the name did not resolve, or nothing took the control connection.
        // Once the server replied, a failed connection is the data connection's.
        TranslationCase{6, 0, Case::unreachable}, TranslationCase{7, 0, Case::unreachable}));

// Neighbouring replies do not share a result: 500, 501, 502 and 504 mean an unsupported command,
// but 503 ends as disconnected. So does a transfer that failed after a success reply, such as 56
// with 226, and the pair 0 and 0, which says nothing about the cause.
INSTANTIATE_TEST_SUITE_P(
    FTPReplies, FTPRequestErrorTranslation,
    ::testing::Values(
        // Any other code, 0 included, falls through to the reply.
        TranslationCase{0, 500, Case::ftpCommandUnsupported},
        TranslationCase{0, 501, Case::ftpCommandUnsupported},
        TranslationCase{0, 502, Case::ftpCommandUnsupported},
        TranslationCase{0, 504, Case::ftpCommandUnsupported}, TranslationCase{0, 503, Case::disconnected},
        TranslationCase{19, 522, Case::tlsRequired}, TranslationCase{0, 534, Case::tlsRequired},
        TranslationCase{0, 536, Case::tlsRequired}, TranslationCase{9, 530, Case::authenticationFailed},
        TranslationCase{0, 532, Case::authenticationFailed}, TranslationCase{56, 550, Case::fileNotFound},
        TranslationCase{9, 550, Case::fileNotFound}, TranslationCase{0, 553, Case::permissionDenied},
        TranslationCase{56, 226, Case::disconnected}, TranslationCase{7, 227, Case::disconnected},
        TranslationCase{0, 0, Case::disconnected}, TranslationCase{0, 421, Case::disconnected}));

// A refused login tells a server's limit of sessions (ProFTPD: 530, libcurl 67; Pure-FTPd: 421, which libcurl
// ends as a timeout, 28) from refused credentials only by the sessions with the same credentials logged in.
TEST(FTPRequestError, ALoginRefusedWhileOtherSessionsAreLoggedInIsTheServersLimit) {
    for (const auto& [code, response, alone] :
         {TranslationCase{67, 530, Case::authenticationFailed}, TranslationCase{28, 421, Case::timedOut}}) {
        FTPRequestError error(code, response, "USER 331 PASS " + std::to_string(response));
        EXPECT_EQ(error.remoteError().errorCase(), alone) << response;
        // The flag is set after construction, so both the translation and what() have to follow
        // its current value. The same error object gives authenticationFailed or timedOut before
        // this line and tooManyConnections after it.
        error.refusedWhileLoggedIn = true;
        EXPECT_EQ(error.remoteError().errorCase(), Case::tooManyConnections) << response;
        EXPECT_STREQ(error.what(), RemoteError::tooManyConnections().what());
    }
}

TEST(FTPRequestError, RefusedCertificateWithCapturedCertificateAsksForApproval) {
    const TLSCertificate certificate(testing::makeTestCertificate().der, TLSCertificate::Issue::changed);
    // Code 60 without a certificate is tlsCertificateInvalid in the table above; the captured
    // certificate turns it into a request for approval that carries that certificate.
    const FTPRequestError error(60, 0, "", certificate);
    const RemoteError translated = error.remoteError();
    // These two checks are fatal because the next one dereferences the certificate pointer.
    ASSERT_EQ(translated.errorCase(), Case::tlsCertificateApproval);
    ASSERT_NE(translated.certificate(), nullptr);
    EXPECT_EQ(*translated.certificate(), certificate);
    EXPECT_EQ(error.diagnosticText(),
              "libcurl code=60 FTP reply=0 protocol=[] translated=" + translated.diagnosticText());
}

TEST(FTPRequestError, DiagnosticTextPutsRawFactsBeforeTheTranslation) {
    EXPECT_EQ(FTPRequestError(28, 0, "").diagnosticText(),
              "libcurl code=28 FTP reply=0 protocol=[] translated=" +
                  RemoteError::timedOut().diagnosticText());
    // Code 9 does not decide by itself, so reply 550 gives fileNotFound. The trace is printed
    // between the brackets as it was passed in; an empty one leaves "[]".
    EXPECT_EQ(FTPRequestError(9, 550, "USER 331 PASS 230 CWD 550").diagnosticText(),
              "libcurl code=9 FTP reply=550 protocol=[USER 331 PASS 230 CWD 550] translated=" +
                  RemoteError::fileNotFound().diagnosticText());
}

TEST(FTPRequestError, ReplyErrorCarriesOnlyTheReplyCode) {
    // Code 0 is one that leaves the decision to the reply, so an error built this way is
    // translated by its reply code.
    const auto error = FTPRequestError::reply(550);
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(error.response, 550);
    EXPECT_TRUE(error.protocolTrace.empty());
    EXPECT_FALSE(error.certificate);
    EXPECT_FALSE(error.certificateWasApproved);
    EXPECT_FALSE(error.connectionWasReused);
}

TEST(FTPRequestError, VerificationErrorsGiveTheCertificateIssue) {
    using Issue = TLSCertificate::Issue;
    // Zero has a meaning of its own, nameMismatch, and is not treated as an unknown value. Several
    // numbers share untrusted, and those without an issue of their own, -1 included, give other,
    // so a number outside the mapping still produces a result.
    const std::vector<std::pair<int, Issue>> cases{
        {0, Issue::nameMismatch}, {9, Issue::notYetValid}, {10, Issue::expired},   {18, Issue::untrusted},
        {19, Issue::untrusted},   {20, Issue::untrusted},  {21, Issue::untrusted}, {27, Issue::untrusted},
        {50, Issue::changed},     {7, Issue::other},       {23, Issue::other},     {-1, Issue::other}};
    for (const auto& [verificationError, issue] : cases) {
        EXPECT_EQ(FTPRequestError::issueForVerificationError(verificationError), issue)
            << "verification error " << verificationError;
    }
}

TEST(FTPRequestError, TranslatingHelperPassesOtherErrorsUnchanged) {
    EXPECT_THROW(translatingRequestErrors([]() -> int { throw FTPRequestError(67, 530, ""); }), RemoteError);
    // EXPECT_THROW checks only the type, so the call is repeated to read the case. A call that did
    // not throw would pass unnoticed here, but the check above already catches that.
    try {
        translatingRequestErrors([]() -> int { throw FTPRequestError(67, 530, ""); });
    } catch (const RemoteError& error) {
        EXPECT_EQ(error.errorCase(), Case::authenticationFailed);
    }
    // An exception that is not an FTPRequestError must leave the helper with its own type, and a
    // call that succeeds must have its value returned, as the last check shows with 7.
    EXPECT_THROW(translatingRequestErrors([]() -> int { throw std::logic_error("other"); }),
                 std::logic_error);
    EXPECT_EQ(translatingRequestErrors([] { return 7; }), 7);
}

} // namespace
} // namespace quillmere
