/*
 * Checks how a profile's stored approvals and the answers of an approval handler decide whether an
 * untrusted certificate is accepted. Most tests build a profile with profileWithApprovals, give it
 * to FTPSCertificateTrust together with a handler, and look at what accept returns or throws, what
 * acceptedCertificates then lists and how often the handler ran. The last test leaves that class
 * aside and calls the verification callback directly, with CertificatePins as its context.
 * Certificates are told apart by their DER bytes throughout, so no handshake takes place.
 */
#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereFTPS/FTPSCertificateTrust.h"
#include "QuillmereFTPS/RawFTPSRequest.h"
#include "support/TestCertificate.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

// The profile has to exist before its approvals, because forProfile takes it as input. Entries
// from `elsewhere` are built the same way and then get port 21 in place of the profile's 2121, so
// the port alone sets them apart.
ConnectionProfile profileWithApprovals(std::vector<Bytes> approved, std::vector<Bytes> elsewhere = {}) {
    auto profile = ConnectionProfile::make(UUID::random(), "Server", "127.0.0.1", 2121, "alice",
                                           ConnectionProtocol::ftpsExplicit, AuthenticationMethod::password,
                                           UUID::random(), "/", 2);
    for (auto& der : approved) {
        profile.tlsCertificateApprovals.push_back(
            TLSCertificateApproval::forProfile(der, profile, Date::now()));
    }
    for (auto& der : elsewhere) {
        auto approval = TLSCertificateApproval::forProfile(der, profile, Date::now());
        approval.port = 21; // approved for another endpoint
        profile.tlsCertificateApprovals.push_back(approval);
    }
    return profile;
}

TLSCertificate certificate(const Bytes& der) {
    return TLSCertificate(der, TLSCertificate::Issue::untrusted);
}

// The returned lambda captures `this`, so the object must stay in place and outlive the trust that
// holds the handler. `answer` is read at each call, which lets a test change it between two
// accepts.
struct CountingHandler {
    int calls = 0;
    bool answer = true;
    CertificateApprovalHandler handler() {
        return [this](const ConnectionProfile&, const TLSCertificate&, std::stop_token) {
            ++calls;
            return answer;
        };
    }
};

TEST(FTPSCertificateTrust, StartsFromTheApprovalsOfTheCurrentEndpointOnly) {
    // Two separate certificates are needed: with equal bytes, the list could not show which
    // approval it came from.
    const Bytes approved = testing::makeTestCertificate().der;
    const Bytes elsewhere = testing::makeTestCertificate().der;
    const FTPSCertificateTrust trust(profileWithApprovals({approved}, {elsewhere}), {});
    EXPECT_EQ(trust.acceptedCertificates(), std::vector<Bytes>{approved});
}

TEST(FTPSCertificateTrust, AnAcceptedCertificateIsNotAskedAbout) {
    const Bytes approved = testing::makeTestCertificate().der;
    CountingHandler counting;
    // The handler would say yes as well, so a true result alone proves nothing; the zero call
    // count shows that the stored approval decided.
    FTPSCertificateTrust trust(profileWithApprovals({approved}), counting.handler());
    EXPECT_TRUE(trust.accept(certificate(approved), {}));
    EXPECT_EQ(counting.calls, 0);
}

TEST(FTPSCertificateTrust, WithoutAHandlerTheCertificateTravelsInTheError) {
    FTPSCertificateTrust trust(profileWithApprovals({}), {});
    const auto unknown = certificate(testing::makeTestCertificate().der);
    try {
        trust.accept(unknown, {});
        // Reached when accept returns at all, with true or with false.
        FAIL() << "accepted without asking";
    } catch (const RemoteError& error) {
        // Asserted first, since the certificate is dereferenced on the next line and is expected
        // only with this case.
        ASSERT_EQ(error.errorCase(), RemoteError::Case::tlsCertificateApproval);
        EXPECT_EQ(*error.certificate(), unknown);
    }
}

TEST(FTPSCertificateTrust, ApprovalsAreRememberedOnceAndRefusalsNotAtAll) {
    CountingHandler counting;
    FTPSCertificateTrust trust(profileWithApprovals({}), counting.handler());
    const auto first = certificate(testing::makeTestCertificate().der);
    const auto second = certificate(testing::makeTestCertificate().der);

    counting.answer = false;
    EXPECT_FALSE(trust.accept(first, {}));
    // A refusal leaves no trace, so the next accept of the same certificate has to ask again.
    EXPECT_TRUE(trust.acceptedCertificates().empty());

    counting.answer = true;
    EXPECT_TRUE(trust.accept(first, {}));
    EXPECT_TRUE(trust.accept(first, {}));
    EXPECT_TRUE(trust.accept(second, {}));
    // The list keeps the order of approval and holds the first certificate once, although it was
    // accepted twice.
    EXPECT_EQ(trust.acceptedCertificates(), (std::vector<Bytes>{first.der(), second.der()}));
    // The first certificate is asked about twice, once refused and once approved, its third accept
    // is answered from memory, and the second certificate adds one more: 2 + 0 + 1 = 3.
    EXPECT_EQ(counting.calls, 3);
}

TEST(FTPSCertificateTrust, AnApprovalAfterCancellationIsIgnored) {
    std::stop_source stop;
    // Requesting the stop inside the handler fixes the order without a second thread: the token is
    // clear when accept asks and set when the answer arrives, so accept must look at it again
    // afterwards.
    FTPSCertificateTrust trust(profileWithApprovals({}),
                               [&](const ConnectionProfile&, const TLSCertificate&, std::stop_token) {
                                   stop.request_stop(); // the user answers only after the wait was cancelled
                                   return true;
                               });
    EXPECT_THROW(trust.accept(certificate(testing::makeTestCertificate().der), stop.get_token()),
                 CancellationError);
    // The late yes must not be stored either, or a later accept would pass without asking.
    EXPECT_TRUE(trust.acceptedCertificates().empty());
}

TEST(FTPSCertificateTrust, HandlerFailuresPassUnchanged) {
    FTPSCertificateTrust trust(profileWithApprovals({}),
                               [](const ConnectionProfile&, const TLSCertificate&, std::stop_token) -> bool {
                                   throw std::runtime_error("the window went away");
                               });
    EXPECT_THROW(trust.accept(certificate(testing::makeTestCertificate().der), {}), std::runtime_error);
}

TEST(CertificatePins, TheVerificationCallbackAcceptsExactlyThePinnedBytes) {
    const Bytes pinned = testing::makeTestCertificate().der;
    Bytes altered = pinned;
    // One flipped bit in the middle keeps the length and both ends the same, so only a comparison
    // of the whole content can notice it.
    altered[altered.size() / 2] ^= 1;
    CertificatePins pins({pinned});
    EXPECT_EQ(RawFTPSRequest::verifyCertificate(pinned.data(), pinned.size(), &pins), 1);
    EXPECT_EQ(RawFTPSRequest::verifyCertificate(altered.data(), altered.size(), &pins), 0);
    // A prefix of the pinned bytes is refused as well: the length must match, not just the bytes
    // up to the shorter end.
    EXPECT_EQ(RawFTPSRequest::verifyCertificate(pinned.data(), pinned.size() - 1, &pins), 0);
    EXPECT_EQ(RawFTPSRequest::verifyCertificate(nullptr, 0, &pins), 0);
    // Without a pin set nothing is approved, so even the right certificate gets 0.
    EXPECT_EQ(RawFTPSRequest::verifyCertificate(pinned.data(), pinned.size(), nullptr), 0);
}

} // namespace
} // namespace quillmere
