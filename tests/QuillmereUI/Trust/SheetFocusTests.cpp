#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "QuillmereUI/Trust/CertificateApprovalModel.h"
#include "QuillmereUI/Trust/CertificateApprovalView.h"
#include "QuillmereUI/Trust/SharedErrorAlert.h"
#include "support/TestCertificate.h"
#include "support/ui/ModelTestServices.h"
#include "support/ui/RunTask.h"

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace quillmere {
namespace {

using testing::runPosted;
using testing::runToEnd;
using testing::waitUntil;

// A key as a person presses it: to whatever has the keyboard now.
void press(Qt::Key key) {
    QWidget* target = QApplication::focusWidget();
    ASSERT_NE(target, nullptr) << "nothing has the keyboard";
    QTest::keyClick(target, key);
    runPosted();
}

// Two windows, the user typing in the second one; the first presents the application's sheets.
struct TwoWindows {
    testing::ModelTestServices fakes;
    QuillmereModel model{fakes.services()};
    std::unique_ptr<QWidget> presenting = std::make_unique<QWidget>();
    std::unique_ptr<QWidget> typing = std::make_unique<QWidget>();
    QLineEdit* field = new QLineEdit(typing.get());

    TwoWindows() {
        SharedErrorAlert::attach(presenting.get(), model);
        for (QWidget* window : {presenting.get(), typing.get()}) {
            window->resize(500, 400);
            window->show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
        }
        typing->activateWindow();
        field->setFocus(Qt::MouseFocusReason);
        EXPECT_TRUE(QTest::qWaitForWindowActive(typing.get()));
        EXPECT_EQ(QApplication::focusWidget(), field);
    }
};

// A download meets a certificate nobody trusts yet: the question opens in the presenting window's sheet,
// which takes the keyboard from the window the user was typing in; Escape (the refusal) closes it, and the
// keyboard is back in the field.
TEST(SheetFocus, TheCertificateSheetADownloadRaisesTakesTheKeyboardAndGivesItBack) {
    TwoWindows windows;
    ConnectionProfile profile = testing::makeProfile("ftp.example.com");
    profile.connectionProtocol = ConnectionProtocol::ftpsExplicit;
    profile.port = 21;
    windows.model.connections()->save(profile);
    runToEnd(windows.model.refresh());
    const TLSCertificate certificate(testing::makeTestCertificate().der, TLSCertificate::Issue::untrusted);
    auto answer = windows.model.requestCertificateApproval(profile, certificate, {});

    ASSERT_TRUE(waitUntil([] {
        const QWidget* active = QApplication::activeWindow();
        return active != nullptr && active->objectName() == QStringLiteral("tls-certificate-sheet");
    }));
    QWidget* sheet = QApplication::activeWindow();
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->window(), sheet);

    press(Qt::Key_Escape);
    EXPECT_FALSE(runToEnd(std::move(answer)));
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == windows.field; }));
    EXPECT_EQ(QApplication::activeWindow(), windows.typing.get());
}

} // namespace
} // namespace quillmere
