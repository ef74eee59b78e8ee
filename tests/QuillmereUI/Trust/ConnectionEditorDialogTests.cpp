/*
 * Drives the connection editor sheet through its real widgets, looked up by object name, and
 * checks both what the sheet shows and what a save hands over. A test stores the profile and
 * credential it needs first, because open() builds the sheet and waits for the saved credential to
 * load before it returns. After that the test types, clicks or calls the sheet's editor model, and
 * reads the result from the widgets, from recorder.calls or from the model's own stores. Imports
 * and saves finish later than the action that starts them, so the tests wait for a visible sign of
 * the end before they compare.
 */
#include "ConnectionEditorTestSupport.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereUI/Trust/ConnectionEditorDialog.h"
#include "QuillmereUI/Trust/WrappingTextView.h"
#include "support/ui/RunTask.h"

#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace quillmere {
namespace {

using testing::RecordingSaver;
using testing::runPosted;
using testing::runToEnd;

// The editor as a connection window opens it: a sheet on a shown window.
class ConnectionEditorSheet : public ::testing::Test {
protected:
    // The order of these members matters: model takes its services from fakes and recorder takes
    // model, so each must exist before the next. Destruction runs the other way, which keeps the
    // model alive until the sheet that uses it is gone.
    testing::ModelTestServices fakes;
    QuillmereModel model{fakes.services()};
    RecordingSaver recorder{model};
    QWidget window;
    // Declared after window, its Qt parent, so that it is destroyed first and takes itself off the
    // parent's child list. In the other order the window would delete the sheet and this pointer
    // would delete it a second time.
    std::unique_ptr<ConnectionEditorDialog> sheet;

    // Shows the sheet for a new connection (no value) or an existing profile. An ASSERT in here
    // leaves only this helper, so the calling test still goes on after a failure.
    void open(std::optional<ConnectionProfile> existing) {
        window.resize(700, 900);
        window.show();
        sheet = std::make_unique<ConnectionEditorDialog>(model, std::move(existing), recorder.saver(),
                                                         &window, fakes.log->logger("connection-editor"));
        sheet->open();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet.get()));
        // The password, passphrase and key name depend on the keyring read, so no test may look at
        // them before this wait is over.
        runToEnd(sheet->editor().loaded());
    }

    // Finds a widget by object name. It returns a value, so it can't use ASSERT_NE; a missing
    // widget is reported with its name and the null pointer still goes back to the caller.
    template <typename T>
    T* child(const char* name) const {
        T* found = sheet->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // isVisible() also needs every ancestor to be shown, so this is meaningful only while the
    // sheet is open: once it closes, each row reads as hidden.
    bool visible(const char* name) const { return child<QWidget>(name)->isVisible(); }
    // Types as a user would, key by key, so the field reports an edit and not a programmatic
    // setText. Selecting everything first makes the text replace the old content: "2222" over "22"
    // gives 2222, not 222222. An empty text sends no keys and leaves the field as it was.
    void type(const char* field, const QString& text) {
        auto* edit = child<QLineEdit>(field);
        edit->selectAll();
        QTest::keyClicks(edit, text);
    }
    // Chooses the file in the key panel as the user does: "Choose…", the file, the panel's accept button.
    void chooseKeyFile(const std::filesystem::path& keyPath) {
        QTest::mouseClick(child<QPushButton>("connection-editor-choose-key"), Qt::LeftButton);
        auto* panel = sheet->findChild<QFileDialog*>("connection-editor-key-panel");
        ASSERT_NE(panel, nullptr);
        ASSERT_TRUE(panel->isVisible());
        panel->setDirectory(QString::fromStdString(keyPath.parent_path().string()));
        panel->selectFile(QString::fromStdString(keyPath.string()));
        // QFileDialog makes done() protected, so the call goes through the QDialog base, where it
        // is public. It is virtual, so the file dialog's own version still runs.
        static_cast<QDialog*>(panel)->done(QDialog::Accepted);
        const std::string name = keyPath.filename().string();
        // The key file is read asynchronously, and the name changing is the sign that the import
        // is over. A file with the name already shown would pass at once, so consecutive calls
        // should use different file names.
        ASSERT_TRUE(testing::waitUntil([&] { return sheet->editor().keyName() == name; }));
        runPosted();
        EXPECT_EQ(child<WrappingTextView>("connection-editor-key-name")->shownText(),
                  QString::fromStdString(name));
    }
    // Lists the entries in box order, so comparing the result checks the order as well as the set
    // of methods offered.
    QStringList authenticationChoices() const {
        QStringList choices;
        const auto* box = child<QComboBox>("connection-editor-authentication");
        for (int index = 0; index < box->count(); ++index) {
            choices << box->itemText(index);
        }
        return choices;
    }
};

TEST_F(ConnectionEditorSheet, ANewConnectionStartsAsSFTPWithAPasswordAndCannotBeSavedEmpty) {
    open(std::nullopt);
    EXPECT_EQ(child<QLabel>("connection-editor-title")->text(), "New Connection");
    EXPECT_EQ(child<QComboBox>("connection-editor-protocol")->currentText(), "SFTP (SSH)");
    EXPECT_EQ(child<QLineEdit>("connection-editor-port")->text(), "22");
    EXPECT_EQ(child<QComboBox>("connection-editor-authentication")->currentText(), "Password");
    EXPECT_TRUE(visible("connection-editor-password"));
    EXPECT_FALSE(visible("connection-editor-passphrase"));
    EXPECT_FALSE(visible("connection-editor-choose-key"));
    EXPECT_FALSE(visible("connection-editor-tls-note"));
    EXPECT_FALSE(visible("connection-editor-key-note"));
    EXPECT_FALSE(visible("connection-editor-error"));
    EXPECT_EQ(child<QSpinBox>("connection-editor-limit")->value(), 3);
    // Host and user name are still empty here. Filling just those two enables Save below, so the
    // empty name and password don't hold it back.
    EXPECT_FALSE(child<QPushButton>("connection-editor-save")->isEnabled());
    EXPECT_EQ(QApplication::focusWidget(), child<QLineEdit>("connection-editor-name"));
    EXPECT_EQ(child<QLabel>("connection-editor-storage-note")->text(),
              "Settings are saved on this computer. Credentials are stored securely in your keyring.");

    type("connection-editor-host", "files.example.com");
    type("connection-editor-username", "alice");
    EXPECT_TRUE(child<QPushButton>("connection-editor-save")->isEnabled());
    // Letters do get into the field and turn Save off, so a bad port is caught by Save's enabled
    // state and not by blocking the keys.
    type("connection-editor-port", "abc");
    EXPECT_FALSE(child<QPushButton>("connection-editor-save")->isEnabled());
    type("connection-editor-port", "2222");
    type("connection-editor-password", "typed");
    // Return goes to the password field and not to the Save button, which checks that a field
    // passes it on as a save.
    QTest::keyClick(child<QLineEdit>("connection-editor-password"), Qt::Key_Return);
    ASSERT_TRUE(testing::waitUntil([&] { return !sheet->isVisible(); }))
        << "Return saves and the sheet closes";
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls.front().profile.port, 2222);
    EXPECT_EQ(recorder.calls.front().credential, ConnectionCredential::password("typed"));
}

TEST_F(ConnectionEditorSheet, ChoosingAProtocolMovesTheDefaultPortAndShowsTheRowsOfItsSignIn) {
    ConnectionProfile profile = testing::savedSFTPProfile();
    profile.authentication = AuthenticationMethod::privateKey;
    // Only the profile is stored, with no credential for it, which is why the key name below reads
    // "No key selected".
    model.connections()->save(profile);
    open(profile);
    EXPECT_EQ(child<QLabel>("connection-editor-title")->text(), "Edit Connection");
    EXPECT_EQ(child<QLineEdit>("connection-editor-host")->text(), "files.example.com");
    EXPECT_TRUE(visible("connection-editor-choose-key"));
    EXPECT_TRUE(visible("connection-editor-key-note"));
    EXPECT_FALSE(visible("connection-editor-password"));
    EXPECT_EQ(child<WrappingTextView>("connection-editor-key-name")->shownText(), "No key selected");
    EXPECT_EQ(authenticationChoices(), (QStringList{"Password", "SSH Private Key"}));

    auto* protocol = child<QComboBox>("connection-editor-protocol");
    protocol->setFocus();
    // Down on a closed combo box picks the next entry, as a keyboard user would. The port held
    // SFTP's default 22 and so moves to 21, and the private key choice disappears, which puts the
    // sign-in back to a password and swaps the rows.
    QTest::keyClick(protocol, Qt::Key_Down); // to "FTP over TLS (Explicit)"
    EXPECT_EQ(protocol->currentText(), "FTP over TLS (Explicit)");
    EXPECT_EQ(child<QLineEdit>("connection-editor-port")->text(), "21");
    EXPECT_EQ(authenticationChoices(), QStringList{"Password"});
    EXPECT_TRUE(visible("connection-editor-password"));
    EXPECT_TRUE(visible("connection-editor-tls-note"));
    EXPECT_FALSE(visible("connection-editor-key-note"));
    EXPECT_FALSE(visible("connection-editor-choose-key"));
}

// Return and Enter press the focused button, as in any dialog: "Choose…" opens the key panel and Cancel
// closes the sheet without saving; from a field Return saves.
TEST_F(ConnectionEditorSheet, AFocusedButtonAnswersReturnAndEnter) {
    ConnectionProfile profile = testing::savedSFTPProfile();
    profile.authentication = AuthenticationMethod::privateKey;
    model.connections()->save(profile);
    open(profile);
    auto* chooseKey = child<QPushButton>("connection-editor-choose-key");
    chooseKey->setFocus(Qt::TabFocusReason);
    // Key_Enter with the keypad modifier is the Enter of the number pad, a different key code from
    // Key_Return, which the Cancel half of this test uses.
    QTest::keyClick(chooseKey, Qt::Key_Enter, Qt::KeypadModifier);
    auto* panel = sheet->findChild<QFileDialog*>("connection-editor-key-panel");
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());
    static_cast<QDialog*>(panel)->done(QDialog::Rejected);
    // Cancel is disabled while a key is being chosen, so the rejected panel must be fully dealt
    // with before Cancel can answer a key press.
    ASSERT_TRUE(testing::waitUntil([&] { return !sheet->editor().isChoosingKey(); }));

    auto* cancel = child<QPushButton>("connection-editor-cancel");
    cancel->setFocus(Qt::TabFocusReason);
    QTest::keyClick(cancel, Qt::Key_Return);
    EXPECT_FALSE(sheet->isVisible());
    // Lets posted work run first, so that a save set off by the same key press would have been
    // recorded before the list is checked for being empty.
    runPosted();
    EXPECT_TRUE(recorder.calls.empty()) << "Return on the focused Cancel saves nothing";
}

TEST_F(ConnectionEditorSheet, EscapeIsIgnoredWhileTheKeyPanelIsOpenAndSavingLeavesCancelEnabled) {
    const ConnectionProfile profile = testing::savedSFTPProfile();
    model.connections()->save(profile);
    open(profile);
    ConnectionEditorModel& editor = sheet->editor();
    editor.setAuthentication(AuthenticationMethod::privateKey);
    // The choosing state is entered through the model, without a click on the button, so the
    // checks below depend on that state alone.
    editor.beginChoosingKey();
    EXPECT_FALSE(child<QPushButton>("connection-editor-cancel")->isEnabled());
    EXPECT_FALSE(child<QPushButton>("connection-editor-choose-key")->isEnabled());
    QTest::keyClick(sheet.get(), Qt::Key_Escape);
    EXPECT_TRUE(sheet->isVisible());
    editor.endChoosingKey(std::nullopt);
    EXPECT_TRUE(child<QPushButton>("connection-editor-cancel")->isEnabled());
    EXPECT_EQ(editor.keyName(), ConnectionEditorModel::noKeyName) << "a cancelled panel changes nothing";

    // Needed before the save: a switch to key sign-in without a key is refused before the saver is
    // called, and the message set below would not be the one shown.
    editor.setAuthentication(AuthenticationMethod::password);
    recorder.failWith = "The connections file could not be written.";
    // The save reads the stored profile on the pool first: the saving state shows meanwhile.
    const TaskHandle saving = editor.save();
    // Checked before the save is run to its end, because the label goes back to "Save Connection"
    // when it fails. Save is off to prevent a second save, while Cancel stays usable.
    EXPECT_EQ(child<QPushButton>("connection-editor-save")->text(), "Saving\u2026");
    EXPECT_FALSE(child<QPushButton>("connection-editor-save")->isEnabled());
    EXPECT_TRUE(child<QPushButton>("connection-editor-cancel")->isEnabled());
    runToEnd(saving.finished());
    EXPECT_TRUE(visible("connection-editor-error"));
    EXPECT_EQ(child<QLabel>("connection-editor-error")->text(), "The connections file could not be written.");
    EXPECT_EQ(child<QPushButton>("connection-editor-save")->text(), "Save Connection");
    // The failed save left the sheet open, and with the key panel state over, Escape closes it
    // again.
    QTest::keyClick(sheet.get(), Qt::Key_Escape);
    EXPECT_FALSE(sheet->isVisible());
}

// The saved key's passphrase does not stay in the field for a key chosen in the panel, so Save does not store
// it with a key it does not open.
TEST_F(ConnectionEditorSheet, AnotherKeyChosenInThePanelIsSavedWithoutTheOldPassphrase) {
    ConnectionProfile profile = testing::savedSFTPProfile();
    profile.authentication = AuthenticationMethod::privateKey;
    model.connections()->save(profile);
    // The saved key is 8 bytes of 'o' and the file below is 16 bytes of 'k', so the credential
    // handed over shows which key was saved.
    model.credentials()->save(ConnectionCredential::privateKey(Bytes(8, 'o'), "old-phrase"),
                              profile.credentialID);
    const auto keyPath = fakes.dataFolder() / "id_ed25519_backup";
    writeFileAtomically(keyPath, std::string(16, 'k'));
    open(profile);
    auto* passphrase = child<QLineEdit>("connection-editor-passphrase");
    EXPECT_EQ(passphrase->text(), "old-phrase");

    chooseKeyFile(keyPath);
    EXPECT_EQ(passphrase->text(), "");
    sheet->grab().save("ConnectionEditorAnotherKey.png");

    QTest::mouseClick(child<QPushButton>("connection-editor-save"), Qt::LeftButton);
    ASSERT_TRUE(testing::waitUntil([&] { return !sheet->isVisible(); }));
    ASSERT_EQ(recorder.calls.size(), 1u);
    // The empty passphrase field is saved as no passphrase at all, not as an empty string.
    EXPECT_EQ(recorder.calls.front().credential,
              ConnectionCredential::privateKey(Bytes(16, 'k'), std::nullopt));
}

// Trying another key and going back to the saved one brings the saved passphrase back, so Save stores the
// saved key with the passphrase that opens it; a passphrase typed for the other key comes back with it too.
TEST_F(ConnectionEditorSheet, ChoosingTheSavedKeyAgainBringsItsPassphraseBack) {
    ConnectionProfile profile = testing::savedSFTPProfile();
    profile.authentication = AuthenticationMethod::privateKey;
    model.connections()->save(profile);
    const Bytes savedKey(8, 'o');
    model.credentials()->save(ConnectionCredential::privateKey(savedKey, "old-phrase"), profile.credentialID);
    const auto keyA = fakes.dataFolder() / "id_ed25519";
    const auto keyB = fakes.dataFolder() / "id_ed25519_other";
    // This file holds exactly the bytes of the stored key. The stored credential is given no file
    // name, so the editor can recognise the key only by its content.
    writeFileAtomically(keyA, std::string(savedKey.begin(), savedKey.end()));
    writeFileAtomically(keyB, std::string(16, 'k'));
    open(profile);
    auto* passphrase = child<QLineEdit>("connection-editor-passphrase");
    EXPECT_EQ(passphrase->text(), "old-phrase");

    chooseKeyFile(keyB);
    EXPECT_EQ(passphrase->text(), "");
    type("connection-editor-passphrase", "other-phrase");
    chooseKeyFile(keyA);
    EXPECT_EQ(passphrase->text(), "old-phrase");
    // Each key keeps its own passphrase while the sheet is open. The field goes from "" (B)
    // through the typed "other-phrase" to "old-phrase" (A), "other-phrase" (B) and "old-phrase"
    // (A).
    chooseKeyFile(keyB);
    EXPECT_EQ(passphrase->text(), "other-phrase");
    chooseKeyFile(keyA);
    EXPECT_EQ(passphrase->text(), "old-phrase");

    QTest::mouseClick(child<QPushButton>("connection-editor-save"), Qt::LeftButton);
    ASSERT_TRUE(testing::waitUntil([&] { return !sheet->isVisible(); }));
    ASSERT_EQ(recorder.calls.size(), 1u);
    // Server and sign-in are unchanged, so the credential keeps its identifier and the keyring is
    // read under the old one.
    EXPECT_EQ(recorder.calls.front().profile.credentialID, profile.credentialID);
    EXPECT_EQ(model.credentials()->read(profile.credentialID),
              ConnectionCredential::privateKey(savedKey, std::string("old-phrase")));
}

// Checks the layout in two states: key sign-in with a long host name, then FTPS with a password
// and a long error message. No widget may stick out of the sheet and no wrapped text may be cut
// off.
TEST_F(ConnectionEditorSheet, FitsItsContentAtItsWidth) {
    ConnectionProfile profile = testing::savedSFTPProfile();
    profile.authentication = AuthenticationMethod::privateKey;
    open(profile);
    sheet->editor().setHost("a-rather-long-host-name.storage.example.com");
    auto checkLayout = [&](const char* screenshot) {
        EXPECT_EQ(sheet->width(), 520);
        const QRect inside = sheet->rect();
        for (const QWidget* child : sheet->findChildren<QWidget*>()) {
            // Hidden rows have no meaningful place, and a child that is a window of its own is not
            // laid out inside the sheet.
            if (!child->isVisible() || child->isWindow()) {
                continue;
            }
            // A widget's own position is relative to its direct parent, so nested ones are mapped
            // to the sheet before the comparison.
            const QRect placed(child->mapTo(sheet.get(), QPoint(0, 0)), child->size());
            EXPECT_TRUE(inside.contains(placed)) << child->objectName().toStdString();
            // A wrapping label needs more height as it gets narrower; less than heightForWidth()
            // would cut off its last lines.
            if (const auto* label = qobject_cast<const QLabel*>(child); label && label->wordWrap()) {
                EXPECT_GE(label->height(), label->heightForWidth(label->width()))
                    << label->text().toStdString();
            }
        }
        sheet->grab().save(screenshot);
    };
    checkLayout("ConnectionEditorKey.png");
    sheet->editor().chooseProtocol(ConnectionProtocol::ftpsImplicit);
    sheet->editor().setPassword("typed");
    runPosted();
    const TaskHandle failing = [&] {
        // Long enough to wrap over several lines at the sheet's width, so the sheet has to grow
        // for it.
        recorder.failWith =
            "The connection could not be saved because the connections file is read-only. Quit "
            "other programs that use it and try again.";
        return sheet->editor().save();
    }();
    runToEnd(failing.finished());
    // Lets the layout take in the error label before anything is measured.
    runPosted();
    checkLayout("ConnectionEditorFTPS.png");
}

} // namespace
} // namespace quillmere
