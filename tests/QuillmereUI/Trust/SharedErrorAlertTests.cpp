/*
 * Checks how windows sharing one model divide the work of showing its error message and its
 * certificate questions: one window presents, a question goes before a message, and a message
 * stays until the user acknowledges it. The tests change the model or click a button, call
 * runPosted where a step finishes in the event loop, and then look at the alert or sheet the
 * window holds. The answer to a question comes back through the task that request returned.
 */
#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "QuillmereUI/Trust/CertificateApprovalModel.h"
#include "QuillmereUI/Trust/CertificateApprovalView.h"
#include "QuillmereUI/Trust/SharedErrorAlert.h"
#include "support/TestCertificate.h"
#include "support/ui/ModelTestServices.h"
#include "support/ui/RunTask.h"

#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace quillmere {
namespace {

using testing::runPosted;

class SharedErrorAlertTest : public ::testing::Test {
protected:
    // Declared before the model, which is built from these services, so it is also destroyed after
    // the model.
    testing::ModelTestServices fakes;
    QuillmereModel model{fakes.services()};
    // Counts calls of the sheet factory, which tells a sheet that was made again from one that
    // never closed.
    int sheetsMade = 0;

    // A shown window carrying an alert; the sheet factory makes a plain dialog named after its request.
    struct Window {
        std::unique_ptr<QWidget> widget = std::make_unique<QWidget>();
        // A plain pointer beside the owning widget; the tests stop using it once the widget has
        // been reset.
        SharedErrorAlert* alert = nullptr;
    };

    Window openWindow() {
        Window window;
        window.widget->resize(400, 300);
        window.alert = new SharedErrorAlert(
            window.widget.get(), model, [this](const CertificateApprovalRequest& request, QWidget* parent) {
                ++sheetsMade;
                auto* sheet = new QDialog(parent);
                // The request's id becomes the object name, so a test can match this plain dialog
                // to the question it stands for.
                sheet->setObjectName(QString::fromStdString(request.id.uuidString()));
                return sheet;
            });
        window.widget->show();
        runPosted();
        return window;
    }

    // A box that exists but is hidden, or that carries another text, counts as not showing.
    static bool alertShows(const Window& window, const QString& text) {
        QMessageBox* box = window.alert->alert();
        return box != nullptr && box->isVisible() && box->text() == text;
    }
};

TEST_F(SharedErrorAlertTest, TheFirstWindowPresentsAndHandsOverWhenItCloses) {
    Window first = openWindow();
    Window second = openWindow();
    model.setErrorMessage("The folder could not be read.");

    ASSERT_TRUE(alertShows(first, "The folder could not be read."));
    EXPECT_EQ(first.alert->alert()->windowModality(), Qt::WindowModal);
    EXPECT_EQ(first.alert->alert()->windowTitle(), "Quillmere");
    EXPECT_EQ(second.alert->alert(), nullptr) << "only the first registered window presents";
    EXPECT_EQ(second.alert->shown(), "The folder could not be read.") << "every window keeps the text";

    first.widget->close();
    runPosted();
    EXPECT_EQ(model.errorMessage(), "The folder could not be read.") << "closing a window answers nothing";
    EXPECT_TRUE(alertShows(second, "The folder could not be read."));
    // The first widget is closed but still exists here, so closing alone must take its token off
    // the list.
    EXPECT_EQ(model.errorPresenters(), std::vector<UUID>{second.alert->token()});

    // A message set while no window is on screen waits for the next one.
    second.widget.reset();
    EXPECT_TRUE(model.errorPresenters().empty()) << "a destroyed window leaves";
    model.setErrorMessage("Later failure.");
    Window third = openWindow();
    EXPECT_TRUE(alertShows(third, "Later failure."));
}

TEST_F(SharedErrorAlertTest, ACertificateQuestionComesFirstAndTheMessageWaits) {
    Window window = openWindow();
    ConnectionProfile profile = testing::makeProfile("ftp.example.com");
    profile.connectionProtocol = ConnectionProtocol::ftpsExplicit;
    const TLSCertificate certificate(testing::makeTestCertificate().der, TLSCertificate::Issue::untrusted);
    // The task is kept and not awaited, because it ends only when the question is resolved;
    // runToEnd collects the answer further down.
    auto answer = model.certificateApprovals().request(profile, certificate, {});
    runPosted();
    model.setErrorMessage("Something failed.");

    ASSERT_NE(window.alert->sheet(), nullptr);
    const UUID requestID = model.certificateApprovals().requests().front().id;
    EXPECT_EQ(window.alert->sheet()->objectName().toStdString(), requestID.uuidString());
    EXPECT_EQ(window.alert->alert(), nullptr) << "the alert waits while a question is pending";

    // Dismissing the sheet without answering leaves the question, and the sheet comes back.
    window.alert->sheet()->reject();
    runPosted();
    ASSERT_NE(window.alert->sheet(), nullptr);
    EXPECT_EQ(model.certificateApprovals().requests().size(), 1u);

    // The answer goes straight to the model and not through a button, so the window has to notice
    // by itself that the question is gone and close its sheet.
    model.certificateApprovals().resolve(requestID, false);
    EXPECT_FALSE(testing::runToEnd(std::move(answer)));
    runPosted();
    EXPECT_EQ(window.alert->sheet(), nullptr);
    EXPECT_TRUE(alertShows(window, "Something failed.")) << "the waiting message opens in the same window";
    // One sheet for the first opening and one after the reject; resolving the question must not
    // make a third.
    EXPECT_EQ(sheetsMade, 2);
}

TEST_F(SharedErrorAlertTest, WhenAQuestionIsAnsweredTheNextOneOpensInOneSheet) {
    QWidget window;
    window.resize(640, 480);
    // Unlike openWindow, this passes no factory, so the sheets are real CertificateApprovalView
    // objects with buttons to click.
    SharedErrorAlert* alert = SharedErrorAlert::attach(&window, model);
    window.show();
    runPosted();
    const TLSCertificate certificate(testing::makeTestCertificate().der, TLSCertificate::Issue::untrusted);
    std::vector<QCoro::Task<bool>> answers;
    // The certificate is the same for both, yet two hosts make two separate questions. Keeping
    // both tasks unfinished leaves both questions pending at once.
    for (const char* host : {"ftp.example.com", "files.example.org"}) {
        ConnectionProfile profile = testing::makeProfile(host);
        profile.connectionProtocol = ConnectionProtocol::ftpsExplicit;
        answers.push_back(model.certificateApprovals().request(profile, certificate, {}));
    }
    runPosted();
    ASSERT_EQ(model.certificateApprovals().requests().size(), 2u);
    const std::string first = model.certificateApprovals().requests().at(0).id.uuidString();
    const std::string second = model.certificateApprovals().requests().at(1).id.uuidString();
    // The sheets on screen over the window, by the request each asks.
    const auto sheetsShown = [&] {
        std::vector<std::string> shown;
        // Searching the window's children, and not just asking the alert for its sheet, also finds
        // a sheet the alert no longer points to. Hidden ones are skipped, since a closed sheet may
        // exist for a while before it is deleted.
        for (const auto* sheet : window.findChildren<CertificateApprovalView*>()) {
            if (sheet->isVisible()) {
                shown.push_back(sheet->request().id.uuidString());
            }
        }
        return shown;
    };
    ASSERT_EQ(sheetsShown(), std::vector<std::string>{first});

    // Cancel is an answer, unlike the plain reject in the test above: the task ends with false and
    // the question leaves the list.
    QTest::mouseClick(alert->sheet()->findChild<QPushButton*>("tls-certificate-cancel"), Qt::LeftButton);
    EXPECT_FALSE(testing::runToEnd(std::move(answers[0])));
    runPosted();
    EXPECT_EQ(sheetsShown(), std::vector<std::string>{second}) << "exactly one sheet asks the next question";
    ASSERT_NE(alert->sheet(), nullptr);
    EXPECT_EQ(qobject_cast<CertificateApprovalView*>(alert->sheet())->request().id.uuidString(), second);

    // Answering it ends the last question; no sheet stays behind.
    QTest::mouseClick(alert->sheet()->findChild<QPushButton*>("tls-certificate-cancel"), Qt::LeftButton);
    EXPECT_FALSE(testing::runToEnd(std::move(answers[1])));
    runPosted();
    EXPECT_TRUE(sheetsShown().empty());
    EXPECT_EQ(alert->sheet(), nullptr);
}

TEST_F(SharedErrorAlertTest, TheTextFollowsTheMessageAndOnlyTheUserClearsIt) {
    Window window = openWindow();
    model.setErrorMessage("<b>x</b>");
    ASSERT_TRUE(alertShows(window, "<b>x</b>"));
    // Qt's default format would detect this text as rich text and show a bold x, while text()
    // would still return the same string, so the format needs its own check.
    EXPECT_EQ(window.alert->alert()->textFormat(), Qt::PlainText) << "server texts show as written";

    QMessageBox* box = window.alert->alert();
    model.setErrorMessage("Second failure.");
    EXPECT_EQ(window.alert->alert(), box) << "the open alert stays";
    EXPECT_EQ(box->text(), "Second failure.");

    // The spy starts after both messages were set, so its count covers the click alone: one
    // change, from the text to no message.
    QSignalSpy texts(&model, &QuillmereModel::errorMessageChanged);
    QTest::mouseClick(box->findChild<QPushButton*>("shared-error-alert-ok"), Qt::LeftButton);
    EXPECT_EQ(model.errorMessage(), std::nullopt);
    EXPECT_EQ(texts.count(), 1);
    EXPECT_EQ(window.alert->shown(), "Second failure.") << "no blank text while the alert closes";
    runPosted();
    EXPECT_EQ(window.alert->alert(), nullptr);

    // The same text again is a new message.
    model.setErrorMessage("Second failure.");
    EXPECT_TRUE(alertShows(window, "Second failure."));
}

} // namespace
} // namespace quillmere
