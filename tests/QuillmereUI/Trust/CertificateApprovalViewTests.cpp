/*
 * Opens the certificate approval sheet on a shown window and checks its texts, its layout and how
 * it answers keys, clicks and closing. Each sheet test first makes a request on a
 * CertificateApprovalModel, because the sheet is built from a pending request, and then ends that
 * request so that the waiting caller finishes. Widgets are found by object name, so a renamed one
 * breaks these tests. Saving and error states are set straight on the model, as the sheet follows
 * its signals.
 */
#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "QuillmereUI/Trust/CertificateApprovalView.h"
#include "QuillmereUI/Trust/WrappingTextView.h"
#include "support/TestCertificate.h"
#include "support/ui/RunTask.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace quillmere {
namespace {

using testing::runPosted;
using testing::runToEnd;

// Starts with a space because it is appended to the sentence that gives the reason.
constexpr char advice[] = " Confirm it with the server\u2019s administrator before trusting it.";

// Port 21 with explicit TLS is the base case; tests that need another server change the port or
// protocol on their copy.
ConnectionProfile ftpsProfile() {
    ConnectionProfile profile = testing::makeProfile("ftp.example.com");
    profile.name = "Office files";
    profile.connectionProtocol = ConnectionProtocol::ftpsExplicit;
    profile.port = 21;
    return profile;
}

TLSCertificate certificate(testing::TestCertificateOptions options = {},
                           TLSCertificate::Issue issue = TLSCertificate::Issue::untrusted) {
    return TLSCertificate(testing::makeTestCertificate(options).der, issue);
}

// The certificate with its validity dates made unreadable, so it has none to show. `which` 0 spoils
// "valid from", 1 "valid until".
TLSCertificate withoutDates(std::initializer_list<int> which) {
    // In DER a UTCTime is the tag 0x17, the length 0x0d (13) and then 13 characters,
    // YYMMDDHHMMSSZ. With the tag at `at`, the text starts at at + 2 and its closing Z is at at +
    // 14, which is why the loop needs 15 bytes to remain. The validity start is encoded before the
    // end, so index 0 is "valid from".
    Bytes der = testing::makeTestCertificate().der;
    std::vector<std::size_t> dates;
    for (std::size_t at = 0; at + 15 <= der.size(); ++at) {
        if (der[at] == 0x17 && der[at + 1] == 0x0d && der[at + 14] == 'Z') {
            dates.push_back(at + 2);
        }
    }
    // The pattern could also turn up by chance elsewhere in the certificate; exactly two hits mean
    // that the indexes name the two dates.
    EXPECT_EQ(dates.size(), 2u);
    for (const int index : which) {
        // Offsets 2 and 3 are the month digits: 260102150400Z becomes 269902150400Z, which no
        // parser can read as a date. The length is unchanged, so the structure around it still
        // parses.
        der[dates.at(static_cast<std::size_t>(index)) + 2] = '9'; // month 9x
        der[dates.at(static_cast<std::size_t>(index)) + 3] = '9';
    }
    return TLSCertificate(der, TLSCertificate::Issue::untrusted);
}

// A sheet on a shown window, as the presenter opens it.
struct OpenSheet {
    // Needs a request already pending in approval, since at(0) throws on an empty list, and shows
    // the oldest one. The model is held by reference and must outlive the sheet. An empty confirm
    // suits tests that never press Trust.
    explicit OpenSheet(CertificateApprovalModel& approval, std::function<void()> confirm = {})
        : approval(approval) {
        window.resize(640, 480);
        window.show();
        const auto request = approval.requests().at(0);
        sheet = std::make_unique<CertificateApprovalView>(request, approval, std::move(confirm), &window);
        sheet->open();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(sheet.get()));
    }

    QPushButton* button(const char* name) const { return sheet->findChild<QPushButton*>(name); }
    QStringList rowLabels() const {
        QStringList labels;
        for (const QLabel* label : sheet->findChildren<QLabel*>("tls-certificate-row-label")) {
            labels << label->text();
        }
        return labels;
    }
    // Finds the row by its accessible name, which has to equal the visible label. The fallback
    // text makes a missing row show up as a failed comparison instead of a crash.
    QString value(const QString& label) const {
        for (const auto* view : sheet->findChildren<WrappingTextView*>("tls-certificate-row-value")) {
            if (view->accessibleName() == label) {
                return view->shownText();
            }
        }
        return QStringLiteral("(no row)");
    }

    CertificateApprovalModel& approval;
    QWidget window;
    // Declared after window, its parent, so it is destroyed first; the other way round the window
    // would delete the sheet as its child and this pointer would delete it again.
    std::unique_ptr<CertificateApprovalView> sheet;
};

TEST(CertificateApprovalView, TheMessageSaysWhyTheCertificateNeedsApproval) {
    // Approves one certificate for this server; the sheet later shows a freshly made one, so the
    // profile has an approval here but not for what is presented. That earlier approval takes
    // precedence over the issue: the row asks for "expired" and still expects the approvedBefore
    // message.
    ConnectionProfile approvedHere = ftpsProfile();
    approvedHere.approveCertificate(testing::makeTestCertificate().der);
    // The port is 2121 just while approving and then goes back to 21. An approval counts for the
    // server it was given for, so this profile is treated as having none and gets the ordinary
    // text for an expired certificate.
    ConnectionProfile approvedOnAnotherPort = ftpsProfile();
    approvedOnAnotherPort.port = 2121;
    approvedOnAnotherPort.approveCertificate(testing::makeTestCertificate().der);
    approvedOnAnotherPort.port = 21;
    const std::string approvedBefore =
        "This server presented a certificate you have not approved. Confirm the "
        "new certificate before continuing.";
    struct Case {
        ConnectionProfile profile;
        TLSCertificate::Issue issue;
        std::string message;
    };
    using Issue = TLSCertificate::Issue;
    const std::vector<Case> cases{
        {ftpsProfile(), Issue::untrusted,
         std::string("The certificate is self-signed or its issuer is not trusted.") + advice},
        {ftpsProfile(), Issue::expired, std::string("The certificate has expired.") + advice},
        {ftpsProfile(), Issue::notYetValid, std::string("The certificate is not valid yet.") + advice},
        {ftpsProfile(), Issue::nameMismatch,
         std::string("The certificate does not cover the server address in this connection.") + advice},
        {ftpsProfile(), Issue::changed,
         std::string("The certificate differs from those you previously approved.") + advice},
        {ftpsProfile(), Issue::other,
         std::string("The certificate could not be verified automatically.") + advice},
        {approvedHere, Issue::expired, approvedBefore},
        {approvedOnAnotherPort, Issue::expired, std::string("The certificate has expired.") + advice},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.message);
        CertificateApprovalModel approval;
        auto caller = approval.request(row.profile, certificate({}, row.issue), {});
        OpenSheet open(approval);
        EXPECT_EQ(open.sheet->findChild<QLabel*>("tls-certificate-message")->text().toStdString(),
                  row.message);
        // Refusing ends the caller before the model and the sheet of this row go out of scope.
        approval.resolve(approval.requests().at(0).id, false);
        EXPECT_FALSE(runToEnd(std::move(caller)));
    }
}

TEST(CertificateApprovalView, ShowsTheServerAndTheCertificateWithOnlyTheDatesItHas) {
    testing::TestCertificateOptions options;
    options.subject = {{"CN", "files.example.com"}};
    options.issuer = {{"O", "Example CA"}, {"CN", "Example Root"}};
    struct Case {
        const char* name;
        TLSCertificate certificate;
        QStringList rows;
    };
    // Rows shown whatever the certificate holds; a date row is added for a date that can be read,
    // so spoiling index 0 leaves "Expires" alone.
    const QStringList always{"Server", "Protocol", "Issued to", "Issued by"};
    const std::vector<Case> cases{
        {"both dates", certificate(options), always + QStringList{"Valid from", "Expires"}},
        {"no dates", withoutDates({0, 1}), always},
        {"only the end", withoutDates({0}), always + QStringList{"Expires"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // 990 is the usual port for implicit TLS, which makes this the case where a display might
        // be tempted to leave the port out.
        ConnectionProfile implicitTLS = ftpsProfile();
        implicitTLS.connectionProtocol = ConnectionProtocol::ftpsImplicit;
        implicitTLS.port = 990;
        CertificateApprovalModel approval;
        auto caller = approval.request(implicitTLS, row.certificate, {});
        OpenSheet open(approval);
        EXPECT_EQ(open.rowLabels(), row.rows);
        EXPECT_EQ(open.value("Server"), "ftp.example.com:990") << "the default port is shown too";
        EXPECT_EQ(open.value("Protocol"), "FTP over TLS (Implicit)");
        if (row.rows.contains("Expires")) {
            EXPECT_EQ(open.value("Expires"),
                      CertificateApprovalView::dateText(*row.certificate.validUntil()));
        }
        approval.resolve(approval.requests().at(0).id, false);
        runToEnd(std::move(caller));
    }
    CertificateApprovalModel approval;
    auto caller = approval.request(ftpsProfile(), certificate(options), {});
    OpenSheet open(approval);
    EXPECT_EQ(open.value("Issued to"), "files.example.com");
    // The issuer's entries appear in the order given, O before CN, joined by a comma.
    EXPECT_EQ(open.value("Issued by"), "Example CA, Example Root");
    const auto* fingerprint = open.sheet->findChild<WrappingTextView*>("tls-certificate-fingerprint");
    EXPECT_EQ(fingerprint->shownText().toStdString(),
              approval.requests().at(0).certificate.sha256Fingerprint())
        << "the fingerprint is never cut";
    // A widget lower than its wrapped text needs would hide the last lines even though shownText
    // is complete.
    EXPECT_GE(fingerprint->height(), fingerprint->heightForWidth(fingerprint->width()));
    approval.resolve(approval.requests().at(0).id, false);
    runToEnd(std::move(caller));
}

TEST(CertificateApprovalView, ServerAndCertificateTextsArePlainTextAndALongValueIsCutInTheMiddle) {
    ConnectionProfile profile = ftpsProfile();
    // Markup in the profile name and in the subject must appear letter for letter; a label left on
    // automatic text format would show a bold x instead.
    profile.name = "<b>x</b>";
    testing::TestCertificateOptions markup;
    markup.subject = {{"CN", "<b>x</b>\u202Egpj.exe"}};
    // Name entries are short; an issuer of many of them is not.
    testing::TestCertificateOptions longIssuer;
    // Distinct first and last entries show that the cut falls in the middle. The entries hold 56,
    // ten times 60 and 54 characters, 710 before any separators, far more than three lines can
    // take.
    longIssuer.issuer.emplace_back("O", "begin-" + std::string(50, 'm'));
    for (int entry = 0; entry < 10; ++entry) {
        longIssuer.issuer.emplace_back("OU", std::string(60, 'm'));
    }
    longIssuer.issuer.emplace_back("O", std::string(50, 'm') + "-end");
    const qsizetype fullLength = static_cast<qsizetype>(certificate(longIssuer).issuer().size());

    CertificateApprovalModel approval;
    auto first = approval.request(profile, certificate(markup), {});
    {
        // The block closes the first sheet before the second opens. The first request is resolved
        // inside it, so the long-issuer request becomes at(0), the one the next OpenSheet shows.
        OpenSheet open(approval);
        EXPECT_EQ(open.sheet->findChild<QLabel*>("tls-certificate-profile-name")->text(), "<b>x</b>");
        EXPECT_EQ(open.sheet->findChild<QLabel*>("tls-certificate-profile-name")->textFormat(),
                  Qt::PlainText);
        // Nor does a control character act: it is written out.
        EXPECT_EQ(open.value("Issued to"), "<b>x</b>\\u{202E}gpj.exe");
        approval.resolve(approval.requests().at(0).id, false);
    }
    auto second = approval.request(profile, certificate(longIssuer), {});
    OpenSheet open(approval);
    const QString shown = open.value("Issued by");
    EXPECT_TRUE(shown.startsWith("begin-mmm")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("mmm-end")) << shown.toStdString();
    // The ellipsis character marks the cut; together with the two ends above it proves that the
    // middle was dropped.
    EXPECT_TRUE(shown.contains(QChar(0x2026)));
    EXPECT_LT(shown.size(), fullLength);
    // Checks both directions for each value: short enough for three lines, yet as high as its
    // wrapped text needs, so the limit is met by cutting text and not by clipping it.
    for (const auto* view : open.sheet->findChildren<WrappingTextView*>("tls-certificate-row-value")) {
        EXPECT_LE(view->height(), 3 * view->fontMetrics().lineSpacing() + 4) << "at most three lines";
        EXPECT_GE(view->height(), view->heightForWidth(view->width())) << "no line is clipped";
    }
    approval.resolve(approval.requests().at(0).id, false);
    runToEnd(std::move(first));
    runToEnd(std::move(second));
}

TEST(CertificateApprovalView, WhileSavingNoKeyAnswersAndReturnTrustsOnlyFromTheTrustButton) {
    CertificateApprovalModel approval;
    auto caller = approval.request(ftpsProfile(), certificate(), {});
    int confirms = 0;
    // The callback counts and does not resolve anything, so the request stays pending after each
    // press of Trust and the test can go on with the same sheet.
    OpenSheet open(approval, [&] { ++confirms; });
    const UUID requestID = approval.requests().at(0).id;
    QPushButton* trust = open.button("tls-certificate-trust");
    QPushButton* cancel = open.button("tls-certificate-cancel");
    ASSERT_NE(trust, nullptr);
    EXPECT_TRUE(trust->autoDefault()) << "it answers Return while it has focus";
    EXPECT_TRUE(cancel->isDefault());

    QTest::mouseClick(trust, Qt::LeftButton);
    EXPECT_EQ(confirms, 1);
    // The test plays the part of whoever saves the approval: from here until setSaving(false) the
    // sheet must not let the question be answered.
    approval.setSaving(true);
    EXPECT_FALSE(trust->isEnabled());
    EXPECT_FALSE(cancel->isEnabled());
    EXPECT_TRUE(open.sheet->findChild<QProgressBar*>("tls-certificate-progress")->isVisible());
    // Sent to the sheet itself, as a key pressed with both buttons disabled would be. Escape would
    // normally reject a dialog, and Return or Enter would press its default button.
    for (const Qt::Key key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
        QTest::keyClick(open.sheet.get(), key);
    }
    open.sheet->close();
    EXPECT_EQ(approval.waiterCount(requestID), 1u) << "nothing answered while saving";
    EXPECT_TRUE(open.sheet->isVisible());
    EXPECT_EQ(confirms, 1);

    // The failure is reported before saving ends, so the error is already there when the buttons
    // come back.
    approval.setError("Could not save certificate approval. The disk is full.");
    approval.setSaving(false);
    const auto* error = open.sheet->findChild<QLabel*>("tls-certificate-error");
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), "Could not save certificate approval. The disk is full.");
    // A focused button answers Return and Enter as in any dialog; from anywhere else Return is Cancel's.
    trust->setFocus(Qt::TabFocusReason);
    // Sent to whatever holds the focus and not to trust directly, so the check also fails if
    // setFocus did not take effect.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(confirms, 2) << "Return on the focused Trust button trusts";
    // Qt::Key_Enter with the keypad modifier is the number pad's key, which Qt reports separately
    // from Return.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(confirms, 3) << "so does Enter";
    EXPECT_EQ(approval.waiterCount(requestID), 1u);
    // With focus on a text that is not a button, Return falls to the default button, Cancel. The
    // confirm count stays at 3 and the caller gets false.
    open.sheet->findChild<WrappingTextView*>("tls-certificate-fingerprint")->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(confirms, 3);
    EXPECT_FALSE(runToEnd(std::move(caller))) << "Return is Cancel's";
    EXPECT_TRUE(approval.requests().empty());
    EXPECT_FALSE(open.sheet->isVisible()) << "the sheet goes with its question";
}

TEST(CertificateApprovalView, EscapeRefusesAndTheCloseButtonDoesNothing) {
    CertificateApprovalModel approval;
    auto caller = approval.request(ftpsProfile(), certificate(), {});
    OpenSheet open(approval);
    // Closing through the window must not count as an answer. The posted events run before the
    // check so that a delayed close would be noticed, and Escape then shows that the sheet can
    // still be refused.
    open.sheet->close();
    runPosted();
    EXPECT_TRUE(open.sheet->isVisible());
    EXPECT_EQ(approval.requests().size(), 1u);
    QTest::keyClick(open.sheet.get(), Qt::Key_Escape);
    EXPECT_FALSE(runToEnd(std::move(caller)));
    EXPECT_FALSE(open.sheet->isVisible());
}

TEST(CertificateApprovalView, DatesUseTheLocalesMediumDateAndShortTime) {
    // The locale and time zone are passed in, so the result does not depend on the machine. In
    // January Berlin is one hour ahead of UTC, so 15:04 becomes 16:04; the US text has a narrow
    // no-break space, U+202F, before PM.
    const Date date = Date::fromUnixSeconds(1767366240); // 2026-01-02 15:04 UTC
    EXPECT_EQ(CertificateApprovalView::dateText(date, QLocale("en_US"), "UTC"),
              QString::fromUtf8("Jan 2, 2026, 3:04\u202FPM"));
    EXPECT_EQ(CertificateApprovalView::dateText(date, QLocale("de_DE"), "Europe/Berlin"),
              QString::fromUtf8("02.01.2026, 16:04"));
}

TEST(CertificateApprovalView, FitsItsContentAtItsWidth) {
    testing::TestCertificateOptions options;
    options.subject = {{"CN", "a-very-long-host-name-that-keeps-going.storage.example.com"}};
    options.issuer = {{"O", "Example Certificate Authority Incorporated"}, {"CN", "Example Root"}};
    ConnectionProfile profile = ftpsProfile();
    // An approval for a different certificate selects the approvedBefore kind of message, so that
    // text is laid out here along with the long names.
    profile.approveCertificate(testing::makeTestCertificate().der);
    CertificateApprovalModel approval;
    auto caller = approval.request(profile, certificate(options), {});
    // Set before the sheet opens, so the error label is visible and takes its share of the height
    // in the checks below.
    approval.setError("Could not save certificate approval. The connections file could not be written.");
    OpenSheet open(approval);
    EXPECT_EQ(open.sheet->width(), 520);
    const QRect inside = open.sheet->rect();
    for (const QWidget* child : open.sheet->findChildren<QWidget*>()) {
        // Hidden widgets take no part in the layout, so their geometry says nothing about the fit.
        if (!child->isVisible()) {
            continue;
        }
        // A child's position is relative to its direct parent, so it is mapped to the sheet before
        // it is compared with the sheet's rectangle.
        const QRect placed(child->mapTo(open.sheet.get(), QPoint(0, 0)), child->size());
        EXPECT_TRUE(inside.contains(placed))
            << child->metaObject()->className() << " " << child->objectName().toStdString();
        // A wrapping label can lie inside the sheet and still be too low for its text, so its
        // height is checked against what its width requires.
        if (const auto* label = qobject_cast<const QLabel*>(child); label && label->wordWrap()) {
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
        }
    }
    // Leaves a picture in the working directory to look at; the outcome of the test does not
    // depend on it.
    open.sheet->grab().save("CertificateApprovalView.png");
    approval.resolve(approval.requests().at(0).id, false);
    runToEnd(std::move(caller));
}

} // namespace
} // namespace quillmere
