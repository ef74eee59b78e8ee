/*
 * Tests how a certificate value is built from DER bytes and an issue supplied by the caller.
 * Certificates are generated on the spot with chosen names, dates or size, then parsed and
 * compared with those choices. The issue is stored as given and takes part in equality. Bytes that
 * cannot be accepted must end in a RemoteError of the invalidResponse case, which a shared helper
 * checks.
 */
#include "QuillmereCore/Crypto.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereCore/TLSCertificate.h"
#include "support/TestCertificate.h"

#include <gtest/gtest.h>
#include <regex>
#include <unordered_set>

namespace quillmere {
namespace {

using testing::makeTestCertificate;
using testing::TestCertificateOptions;
using Issue = TLSCertificate::Issue;

// The failure line is reached only if the constructor returns. Catching the error by hand, rather
// than with EXPECT_THROW, allows its case to be checked too.
void expectInvalidResponse(const Bytes& der) {
    try {
        TLSCertificate certificate(der, Issue::untrusted);
        ADD_FAILURE() << "accepted " << der.size() << " bytes";
    } catch (const RemoteError& error) {
        EXPECT_EQ(error.errorCase(), RemoteError::Case::invalidResponse);
    }
}

TEST(TLSCertificateTest, ReadsSubjectIssuerAndValidity) {
    TestCertificateOptions options;
    options.subject = {{"C", "DE"}, {"O", "Example Org"}, {"CN", "ftp.example.test"}};
    options.issuer = {{"C", "DE"}, {"O", "Example CA"}, {"CN", "Example Root"}};
    options.notBefore = Date::fromUnixSeconds(1700000000);
    options.notAfter = Date::fromUnixSeconds(1800000000);
    const auto made = makeTestCertificate(options);

    const TLSCertificate certificate(made.der, Issue::nameMismatch);
    EXPECT_EQ(certificate.der(), made.der);
    // Subject and issuer are shown differently: the subject is reduced to its common name, while
    // the issuer lists the values of all its parts in order, without their type labels.
    EXPECT_EQ(certificate.subject(), "ftp.example.test");
    EXPECT_EQ(certificate.issuer(), "DE, Example CA, Example Root");
    EXPECT_EQ(certificate.validFrom(), Date::fromUnixSeconds(1700000000));
    EXPECT_EQ(certificate.validUntil(), Date::fromUnixSeconds(1800000000));
    EXPECT_EQ(certificate.issue(), Issue::nameMismatch);
}

TEST(TLSCertificateTest, SubjectWithoutCommonNameFallsBackToTheWholeNameOrUnknown) {
    TestCertificateOptions organisation;
    organisation.subject = {{"O", "Example Org"}, {"OU", "Files"}};
    // With no common name, the whole name is used with type labels and in reverse order, so OU,
    // given last, comes first.
    EXPECT_EQ(TLSCertificate(makeTestCertificate(organisation).der, Issue::untrusted).subject(),
              "OU=Files,O=Example Org");

    TestCertificateOptions empty;
    // An empty subject gives a fixed placeholder text instead of an empty string.
    empty.subject = {};
    empty.issuer = {{"CN", "Issuer"}};
    const TLSCertificate anonymous(makeTestCertificate(empty).der, Issue::untrusted);
    EXPECT_EQ(anonymous.subject(), "Unknown subject");
    EXPECT_EQ(anonymous.issuer(), "Issuer");

    TestCertificateOptions unicode;
    // The literal is split because a hex escape takes in every hex digit that follows it: the "e"
    // of "example" would otherwise become part of \x9F.
    unicode.subject = {{"CN", "Gr\xC3\xBC\xC3\x9F"
                              "e.example"}};
    EXPECT_EQ(TLSCertificate(makeTestCertificate(unicode).der, Issue::untrusted).subject(),
              "Gr\xC3\xBC\xC3\x9F"
              "e.example");
}

TEST(TLSCertificateTest, ExpiredCertificateIsParsedWithItsPastDates) {
    TestCertificateOptions options;
    options.notBefore = Date::fromUnixSeconds(946684800); // 2000-01-01
    options.notAfter = Date::fromUnixSeconds(978307199);  // 2000-12-31 23:59:59
    // Dates in the past do not stop construction. The certificate must stay readable so that its
    // details can be shown along with the issue.
    const TLSCertificate certificate(makeTestCertificate(options).der, Issue::expired);
    // Date counts from the start of 2001 in UTC, and this certificate ends one second earlier,
    // hence -1.
    EXPECT_EQ(certificate.validUntil(), Date{-1});
    EXPECT_LT(*certificate.validUntil(), Date::now());
    EXPECT_EQ(TLSCertificate::message(certificate.issue()), "The certificate has expired.");

    // X.509 writes years from 2050 on in a different time format, so this date exercises a second
    // way of reading the field.
    options.notAfter = Date::fromUnixSeconds(4102444800); // 2100: GeneralizedTime
    EXPECT_EQ(TLSCertificate(makeTestCertificate(options).der, Issue::untrusted).validUntil(),
              Date::fromUnixSeconds(4102444800));
}

TEST(TLSCertificateTest, SizeLimitIsInclusiveAndCheckedBeforeParsing) {
    TestCertificateOptions options;
    options.derSize = TLSCertificate::maximumDERSize;
    const auto largest = makeTestCertificate(options).der;
    // Confirms that the generator really hit the requested size. Without this, the accepted 65536
    // and the refused 65537 bytes would not prove where the limit lies.
    ASSERT_EQ(largest.size(), 65536u);
    EXPECT_EQ(TLSCertificate(largest, Issue::other).der().size(), 65536u);

    options.derSize = TLSCertificate::maximumDERSize + 1;
    const auto oversized = makeTestCertificate(options).der;
    ASSERT_EQ(oversized.size(), 65537u);
    expectInvalidResponse(oversized);
}

TEST(TLSCertificateTest, RefusesBytesThatAreNotExactlyOneCertificate) {
    // The trailing and doubled inputs both begin with a complete certificate. A parser that stops
    // after the first one would accept them, so the constructor must also require that no bytes
    // are left over.
    const auto der = makeTestCertificate().der;
    Bytes trailing = der;
    trailing.push_back(0);
    Bytes truncated(der.begin(), der.end() - 1);
    Bytes doubled = der;
    doubled.insert(doubled.end(), der.begin(), der.end());
    for (const Bytes& bad : {Bytes{}, bytesOf("not a certificate"), trailing, truncated, doubled}) {
        expectInvalidResponse(bad);
    }
}

TEST(TLSCertificateTest, FingerprintIsUpperCaseColonSeparatedSHA256) {
    const auto der = makeTestCertificate().der;
    const TLSCertificate certificate(der, Issue::untrusted);
    const std::string fingerprint = certificate.sha256Fingerprint();
    // 32 hash bytes give 64 hex digits, and 31 colons between them make 95 characters.
    EXPECT_EQ(fingerprint.size(), 95u);
    EXPECT_TRUE(std::regex_match(fingerprint, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")));
    std::string plain;
    for (char c : fingerprint) {
        if (c != ':') {
            plain += c;
        }
    }
    // With the colons removed, the text must equal the hash of the exact DER bytes that were
    // passed in.
    EXPECT_EQ(plain, hexString(sha256(der), true));
}

TEST(TLSCertificateTest, EqualityAndHashingCoverTheIssue) {
    const auto der = makeTestCertificate().der;
    std::unordered_set<TLSCertificate> set;
    // The same bytes go in once per issue, and each must count as a separate value. The extra
    // insert after the loop repeats an existing pair, so it must not enlarge the set.
    for (auto issue : TLSCertificate::allIssues) {
        set.insert(TLSCertificate(der, issue));
    }
    set.insert(TLSCertificate(der, Issue::changed));
    EXPECT_EQ(set.size(), TLSCertificate::allIssues.size());
    // Here the issue is the same and the bytes differ, since a second generated certificate is not
    // identical to the first.
    EXPECT_NE(TLSCertificate(der, Issue::changed), TLSCertificate(makeTestCertificate().der, Issue::changed));
}

TEST(TLSCertificateTest, EveryIssueHasItsMessage) {
    // Messages are compared word for word, so rewording one means changing its row here. A new
    // issue needs a row added by hand, because the loop covers only what this table lists.
    const std::pair<Issue, std::string_view> rows[] = {
        {Issue::untrusted, "The certificate is self-signed or its issuer is not trusted."},
        {Issue::expired, "The certificate has expired."},
        {Issue::notYetValid, "The certificate is not valid yet."},
        {Issue::nameMismatch, "The certificate does not cover the server address in this connection."},
        {Issue::changed, "The certificate differs from those you previously approved."},
        {Issue::other, "The certificate could not be verified automatically."},
    };
    for (auto [issue, message] : rows) {
        EXPECT_EQ(TLSCertificate::message(issue), message);
    }
}

} // namespace
} // namespace quillmere
