/*
 * Drives the delete-connection alert through its buttons and keys and checks both its wording and
 * its effect on the saved profiles and the stored credential. Confirmation builds the alert on a
 * shown parent window and opens it, as each test needs. The tests then act on it and wait, because
 * the alert closes first and the deletion finishes later on the event loop. Tests of what a choice
 * does save a profile with a password beforehand, so that a deletion has something to remove and a
 * cancel something to leave alone.
 */
#include "QuillmereCore/DurableFile.h"
#include "QuillmereUI/AppModel/ModelFixture.h"
#include "QuillmereUI/ConnectionWindow/DeleteConnection.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace quillmere {
namespace {

using testing::ModelWithQueue;
using testing::runToEnd;
using testing::waitUntil;

const ConnectionCredential secret = ConnectionCredential::password("s3cret");

ConnectionProfile profileSignedInWith(AuthenticationMethod method) {
    ConnectionProfile profile = testing::makeProfile();
    profile.authentication = method;
    return profile;
}

// The confirmation as the window opens it, on a shown window.
struct Confirmation {
    // The window is the alert's parent and so owns it: an alert still alive when a Confirmation
    // goes out of scope is deleted with the window.
    QWidget window;
    // A QPointer turns null when the alert is deleted, so closed() can still be asked after the
    // alert has gone.
    QPointer<DeleteConnection> alert;

    Confirmation(QuillmereModel& model, const ConnectionProfile& profile) {
        window.resize(700, 500);
        window.show();
        alert = new DeleteConnection(model, profile, &window);
        alert->open();
    }
    // A deleted alert and a hidden one both count as closed. The null test comes first, so
    // isVisible() is not called through a null pointer.
    bool closed() const { return alert.isNull() || !alert->isVisible(); }
};

TEST(DeleteConnection, NamesWhatTheKeyringKeepsByTheWayTheConnectionSignsIn) {
    struct Case {
        AuthenticationMethod method;
        const char* removeButton;
        const char* secretWords;
    };
    const Case cases[] = {
        {AuthenticationMethod::password, "Delete and Remove Password", "Delete keeps the saved password in"},
        {AuthenticationMethod::privateKey, "Delete and Remove Key",
         "Delete keeps the saved key and its passphrase in"},
    };
    // One model serves both cases, since they read the alert and close it without choosing a
    // deletion.
    testing::ModelTestServices fakes;
    QuillmereModel model(fakes.services());
    for (const auto& c : cases) {
        Confirmation confirmation(model, profileSignedInWith(c.method));
        DeleteConnection& alert = *confirmation.alert;
        EXPECT_EQ(alert.windowModality(), Qt::WindowModal);
        EXPECT_EQ(alert.text(), QStringLiteral("Delete Connection?"));
        EXPECT_EQ(alert.cancelButton()->text(), QStringLiteral("Cancel"));
        EXPECT_EQ(alert.deleteButton()->text(), QStringLiteral("Delete"));
        EXPECT_EQ(alert.removeButton()->text(), QString::fromUtf8(c.removeButton));
        EXPECT_EQ(alert.buttonRole(alert.deleteButton()), QMessageBox::DestructiveRole);
        EXPECT_EQ(alert.buttonRole(alert.removeButton()), QMessageBox::DestructiveRole);
        // Cancel is both the default and the escape button; the key test below relies on this for
        // Return and Escape.
        EXPECT_EQ(alert.defaultButton(), alert.cancelButton());
        EXPECT_EQ(alert.escapeButton(), alert.cancelButton());

        const QString message = alert.informativeText();
        // The whole text is compared, with the case's words in its middle. For a password the
        // second paragraph therefore starts "Delete keeps the saved password in the keyring."
        EXPECT_EQ(message.toStdString(),
                  std::string("This removes the saved connection from this computer. Running downloads "
                              "keep their connection instance.\n\n") +
                      c.secretWords +
                      " the keyring. Delete and Remove also erases it from every computer on this sync "
                      "account, and a download still running on another computer then stops and asks for it "
                      "again.");
        // QMessageBox does not hand out its informative label, so it is looked up by the object
        // name Qt gives it. The assertion stops the test before the null pointer would be used.
        const auto* shown = alert.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->textFormat(), Qt::PlainText);
        alert.close();
    }
}

TEST(DeleteConnection, ReturnAndEscapeCancelAndDeleteNothing) {
    for (const int key : {Qt::Key_Return, Qt::Key_Escape}) {
        ModelWithQueue m;
        const ConnectionProfile profile = testing::makeProfile();
        runToEnd(m.model->saveProfile(profile, secret, std::nullopt));
        Confirmation confirmation(*m.model, profile);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(confirmation.alert.data()));
        QTest::keyClick(confirmation.alert.data(), static_cast<Qt::Key>(key));
        EXPECT_TRUE(waitUntil([&] { return confirmation.closed(); }));
        // Work posted while the alert closed gets its turn here; without it the checks below could
        // pass merely because a deletion had not run yet.
        testing::runPosted();
        EXPECT_EQ(m.model->connections()->viewState().profiles.size(), 1u);
        EXPECT_EQ(m.model->credentials()->read(profile.credentialID), secret);
    }
}

TEST(DeleteConnection, DeleteKeepsTheSecretAndTheThirdButtonRemovesIt) {
    for (const bool removeCredential : {false, true}) {
        SCOPED_TRACE(removeCredential ? "remove" : "keep");
        ModelWithQueue m;
        const ConnectionProfile profile = testing::makeProfile();
        runToEnd(m.model->saveProfile(profile, secret, std::nullopt));
        // Confirms that there is a profile to delete; otherwise the wait for an empty list further
        // down would succeed at once and prove nothing.
        ASSERT_EQ(m.model->profiles().size(), 1u);
        Confirmation confirmation(*m.model, profile);
        QTest::mouseClick(removeCredential ? confirmation.alert->removeButton()
                                           : confirmation.alert->deleteButton(),
                          Qt::LeftButton);
        // Closed at once; the deletion runs after.
        EXPECT_TRUE(confirmation.closed());
        ASSERT_TRUE(waitUntil([&] { return m.model->profiles().empty(); }));
        EXPECT_TRUE(m.model->connections()->viewState().profiles.empty());
        // The comparison covers both buttons. Keeping wants a stored value, so true != false
        // holds; removing wants none, so false != true holds. It is waited for because the
        // credential may go later than the profile.
        EXPECT_TRUE(waitUntil([&] {
            return m.model->credentials()->read(profile.credentialID).has_value() != removeCredential;
        }));
        EXPECT_EQ(m.model->errorMessage(), std::nullopt);
    }
}

TEST(DeleteConnection, AFailedDeletionShowsInTheAlert) {
    testing::ModelTestServices fakes;
    // A lone brace is not valid JSON. It is written before the model is built, so the model finds
    // unreadable data from the start and the deletion has to fail.
    writeFileAtomically(fakes.dataFolder() / "connections.json", "{");
    QuillmereModel model(fakes.services());
    Confirmation confirmation(model, testing::makeProfile());
    QTest::mouseClick(confirmation.alert->deleteButton(), Qt::LeftButton);
    EXPECT_TRUE(confirmation.closed());
    // The alert is already closed by now, so the failure is read from the model's error message.
    // The assertion guards the dereference on the next line.
    ASSERT_TRUE(waitUntil([&] { return model.errorMessage().has_value(); }));
    EXPECT_EQ(*model.errorMessage(), StartupDataError::message);
}

} // namespace
} // namespace quillmere
