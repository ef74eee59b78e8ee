/*
 * Tests the sheet that asks whether to trust a server's host key, first alone and then inside a
 * connection window. Sheet builds the dialog with callbacks that merely count, which isolates
 * wording, layout, focus and keys. Asked sets up a fake server whose connect raises the host-key
 * question and opens a window on it, so that the answers can be followed into the stored profile,
 * the browser and the files pane. In both, the sheet must be up before a test acts, so their
 * constructors wait for it.
 */
#include "ConnectionWindowFixture.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereUI/ConnectionWindow/HostApprovalDialog.h"
#include "QuillmereUI/ConnectionWindow/RemoteFilesPane.h"
#include "QuillmereUI/Toolkit/ContentUnavailableView.h"
#include "QuillmereUI/Trust/WrappingTextView.h"
#include "support/ui/ApplicationStyles.h"
#include "support/ui/SystemFixedFont.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <system_error>

namespace quillmere {
namespace {

using testing::buildServer;
using testing::queueOf;
using testing::runToEnd;
using testing::waitUntil;
using testing::WindowWorld;

const std::string serverKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFirstKeyOfTheServer";
const std::string fingerprint = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";

// The challenge gets a new random id on each call, so two challenges for the same profile are
// still different questions.
HostChallenge challengeFor(ConnectionProfile profile, bool changed) {
    return HostChallenge{UUID::random(), std::move(profile), serverKey, fingerprint, changed, "/home/deploy"};
}

// The sheet on its own, with answers that count.
struct Sheet {
    // Members are destroyed in reverse order, so the dialog goes before this window, its parent.
    // The other way round the window would delete its child and the unique_ptr would delete it
    // again.
    QWidget window;
    // Counters rather than flags, so that a test can tell a second answer from the first and see
    // that one key press gave exactly one.
    int cancels = 0;
    int trusts = 0;
    std::unique_ptr<HostApprovalDialog> dialog;

    // Opens the dialog and waits until it is exposed, so that its layout and initial focus can be
    // examined right after construction. The callbacks hold a pointer to this object, which has to
    // stay in place while the dialog lives.
    explicit Sheet(HostChallenge challenge) {
        window.resize(800, 600);
        window.show();
        dialog = std::make_unique<HostApprovalDialog>(
            std::move(challenge), [this] { ++cancels; }, [this] { ++trusts; }, &window);
        dialog->open();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    }
    // Finds a part of the dialog by type and object name. A part that is missing is recorded as a
    // failure under its name, and null is returned.
    template <typename T>
    T* child(const char* name) const {
        T* found = dialog->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
};

TEST(HostApprovalDialog, SaysWhetherTheKeyIsNewOrChangedAndShowsTheServerAndFingerprintAsWritten) {
    struct Case {
        bool changed;
        const char* title;
        const char* advice;
    };
    const Case cases[] = {
        {false, "Trust This Server?",
         "Compare this fingerprint with the server's SSH host key before connecting."},
        {true, "Server Identity Changed",
         "Verify this new fingerprint with the server administrator before continuing."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        ConnectionProfile profile = buildServer();
        // The host contains markup on purpose: a view that read it as rich text would lose the
        // tags, and the comparison with the literal text below would fail.
        profile.host = "<b>fileserver</b>";
        Sheet sheet(challengeFor(profile, c.changed));
        auto* title = sheet.child<QLabel>("host-approval-title");
        EXPECT_EQ(title->text(), QString::fromUtf8(c.title));
        EXPECT_EQ(title->palette().color(QPalette::WindowText),
                  HostApprovalDialog::titleColour(c.changed, sheet.dialog->palette()));
        // The colour function must give the ordinary text colour exactly when the key is new. For
        // a changed key the comparison yields false, which equals !true, so the title has to stand
        // out.
        EXPECT_EQ(HostApprovalDialog::titleColour(c.changed, sheet.dialog->palette()) ==
                      sheet.dialog->palette().color(QPalette::WindowText),
                  !c.changed);
        EXPECT_FALSE(sheet.child<QLabel>("host-approval-symbol")->pixmap().isNull());
        EXPECT_EQ(sheet.child<QLabel>("host-approval-advice")->text(), QString::fromUtf8(c.advice));

        // Port 2222 without a thousands separator, the host as written, both selectable.
        auto* server = sheet.child<WrappingTextView>("host-approval-server");
        EXPECT_EQ(server->toPlainText(), QStringLiteral("<b>fileserver</b>:2222"));
        EXPECT_TRUE(server->textInteractionFlags() & Qt::TextSelectableByMouse);
        auto* shown = sheet.child<WrappingTextView>("host-approval-fingerprint");
        EXPECT_EQ(shown->toPlainText().toStdString(), fingerprint);
        EXPECT_TRUE(shown->isReadOnly());
        EXPECT_TRUE(shown->textInteractionFlags() & Qt::TextSelectableByMouse);
        EXPECT_TRUE(testing::asksForTheSystemFixedFont(shown->font()));
        EXPECT_EQ(sheet.dialog->width(), 520);
    }
}

TEST(HostApprovalDialog, LongHostsAndFingerprintsWrapInsideTheWidth) {
    ConnectionProfile profile = buildServer();
    // This makes a host of 212 characters, and the fingerprint below has 307. Their long runs of
    // one letter offer no space to break at, so the views must break inside a word to stay within
    // the width.
    profile.host = std::string(200, 'h') + ".example.com";
    HostChallenge challenge = challengeFor(profile, false);
    challenge.fingerprint = "SHA256:" + std::string(300, 'A');
    Sheet sheet(challenge);
    EXPECT_EQ(sheet.dialog->width(), 520);
    for (const char* name : {"host-approval-server", "host-approval-fingerprint"}) {
        auto* view = sheet.child<WrappingTextView>(name);
        EXPECT_LE(view->geometry().right(), 520);
        // More than two line heights shows that the text really wrapped; the next check then
        // compares the height with what the wrapped text needs at this width.
        EXPECT_GT(view->height(), 2 * view->fontMetrics().lineSpacing()) << name;
        EXPECT_GE(view->height(), view->heightForWidth(view->width())) << name; // every line shows
    }
}

// Return and Enter press the focused button, as in the desktop's other dialogs; focus starts on Cancel. From
// the texts they press Cancel, never Trust. Escape cancels.
TEST(HostApprovalDialog, AFocusedButtonAnswersReturnAndEnter) {
    Sheet sheet(challengeFor(buildServer(), true));
    auto* cancel = sheet.child<QPushButton>("host-approval-cancel");
    auto* trust = sheet.child<QPushButton>("host-approval-trust");
    ASSERT_EQ(QApplication::focusWidget(), cancel);
    // Keys go to whichever widget has the focus, as from a real keyboard, so a wrong focus order
    // makes the following checks fail.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), trust);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(sheet.trusts, 1);
    // The same sheet can be answered again because its callbacks here just count and close
    // nothing. The keypad's Enter is a key of its own in Qt, so it is tried separately from
    // Return.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(sheet.trusts, 2);
    EXPECT_EQ(sheet.cancels, 0);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    ASSERT_EQ(QApplication::focusWidget(), cancel);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(sheet.cancels, 1);
    EXPECT_EQ(sheet.trusts, 2);

    // A new sheet starts its counters at zero, so the presses made on the first one do not blur
    // what a key pressed in the texts does.
    Sheet reading(challengeFor(buildServer(), false));
    // Focus is set as a mouse click would set it, the way a user gets into the text to select and
    // copy the fingerprint.
    reading.child<WrappingTextView>("host-approval-fingerprint")->setFocus(Qt::MouseFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), reading.child<WrappingTextView>("host-approval-fingerprint"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(reading.trusts, 0) << "Return from the texts trusts nothing";
    EXPECT_EQ(reading.cancels, 1);
    Sheet entering(challengeFor(buildServer(), false));
    entering.child<WrappingTextView>("host-approval-server")->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(entering.trusts, 0) << "Enter from the texts trusts nothing";
    EXPECT_EQ(entering.cancels, 1);

    Sheet escaped(challengeFor(buildServer(), false));
    // Escape goes to the dialog itself rather than to a focused child, so this checks the dialog's
    // own handling of the key.
    QTest::keyClick(escaped.dialog.get(), Qt::Key_Escape);
    EXPECT_EQ(escaped.cancels, 1);
    EXPECT_EQ(escaped.trusts, 0);
}

// Where focus is shows from the moment the sheet opens, in the styles Qt carries: a focused button looks
// unlike itself unfocused.
TEST(HostApprovalDialog, FocusShowsFromTheStart) {
    for (const QString& style : testing::builtInStyles()) {
        SCOPED_TRACE(style.toStdString());
        // The style is applied before the sheet is built, so that the buttons are created and
        // drawn under it from the start.
        testing::ApplicationStyle applied(style);
        Sheet sheet(challengeFor(buildServer(), false));
        auto* cancel = sheet.child<QPushButton>("host-approval-cancel");
        auto* trust = sheet.child<QPushButton>("host-approval-trust");
        ASSERT_EQ(QApplication::focusWidget(), cancel);
        // Both pictures are taken while Cancel has the focus. After Tab each button is compared
        // with its own earlier picture, because the two differ in text anyway and comparing them
        // with each other would show nothing about focus.
        const QImage cancelFocused = testing::picture(*cancel);
        const QImage trustUnfocused = testing::picture(*trust);
        sheet.dialog->grab().save(QDir::current().filePath("host-approval-focus-" + style + ".png"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), trust);
        EXPECT_NE(testing::picture(*cancel), cancelFocused) << "Cancel showed its focus";
        EXPECT_NE(testing::picture(*trust), trustUnfocused) << "Trust and Connect shows its focus";
    }
}

// The window shows the sheet for its browser's question.
struct Asked {
    // The instance below is initialised from this profile, so the profile has to be declared
    // first. Both carry the same profile id, by which storedKey() finds the stored entry.
    ConnectionProfile profile = buildServer();
    ConnectionInstance instance{UUID::random(), profile, 2};
    // Declared before the window so that it is destroyed after it: the window works on the model
    // and the fake server that live in the world.
    std::unique_ptr<WindowWorld> world;
    std::unique_ptr<ConnectionWindow> window;
    // Every load the browser starts once the question is asked.
    std::unique_ptr<QSignalSpy> loads;

    // Leads up to an open question: the profile is saved, the connect is made to fail with an
    // approval request, and the window is opened and waited on until its sheet exists. The
    // optional function is handed to the world to alter the services, as the failing-save test
    // does.
    explicit Asked(const std::function<void(QuillmereModel::Services&)>& adjust = {}) {
        world = std::make_unique<WindowWorld>(queueOf({instance}), adjust);
        world->model().connections()->save(profile);
        // Set up before the window opens, because opening it is what leads to the connect that has
        // to raise the question.
        world->server->fail(testing::FakeOperation::connect, "",
                            RemoteError::hostKeyApproval(serverKey, fingerprint, false));
        runToEnd(world->model().refresh());
        window = world->open(instance.id);
        EXPECT_TRUE(waitUntil([&] { return window->hostApprovalSheet() != nullptr; }));
        // The spy is attached after the sheet has appeared. Attached earlier it could count the
        // load that led to the question, and a count of zero would no longer mean that the answer
        // started nothing.
        loads = std::make_unique<QSignalSpy>(&window->browser(), &BrowserModel::generationChanged);
    }
    // Dereferences the window's current sheet, so it may be called just while one is open. Where
    // the sheet may be gone, the tests ask the window for the pointer instead.
    HostApprovalDialog& sheet() const { return *window->hostApprovalSheet(); }
    // Gives nullopt both when the profile is not stored and when it is stored without a trusted
    // key.
    std::optional<std::string> storedKey() const {
        for (const auto& stored : world->model().connections()->viewState().profiles) {
            if (stored.id == profile.id) {
                return stored.trustedHostKey;
            }
        }
        return std::nullopt;
    }
};

// Declining the key leaves nothing listed: the window says why, and its Reconnect asks again.
TEST(HostApprovalDialog, CancelOrEscapeClosesTheSheetAndThePaneSaysWhyAndHowToGoOn) {
    for (const bool escape : {true, false}) {
        SCOPED_TRACE(escape ? "Escape" : "Cancel");
        Asked asked;
        EXPECT_EQ(asked.sheet().windowModality(), Qt::WindowModal);
        EXPECT_EQ(asked.sheet().parentWidget(), asked.window.get());
        if (escape) {
            QTest::keyClick(&asked.sheet(), Qt::Key_Escape);
        } else {
            QTest::mouseClick(asked.sheet().findChild<QPushButton*>(QStringLiteral("host-approval-cancel")),
                              Qt::LeftButton);
        }
        // Checked without waiting: the question and its sheet must be gone by the time the click
        // or key press returns.
        EXPECT_EQ(asked.window->browser().challenge(), std::nullopt);
        EXPECT_EQ(asked.window->hostApprovalSheet(), nullptr);
        // A refresh is run to its end before the store is read, so that the checks for no stored
        // key and no new load are not made too early.
        runToEnd(asked.world->model().refresh());
        EXPECT_EQ(asked.storedKey(), std::nullopt);
        EXPECT_EQ(asked.loads->size(), 0);

        RemoteFilesPane& pane = *asked.window->remoteFilesPane();
        EXPECT_EQ(pane.state(), RemotePaneState::failed);
        const auto* page = pane.findChild<ContentUnavailableView*>(QStringLiteral("remote-failure"));
        ASSERT_TRUE(page != nullptr && page->isVisible());
        EXPECT_EQ(page->title(), QStringLiteral("Could Not Open Folder"));
        EXPECT_EQ(page->description(),
                  QStringLiteral(
                      "The server's SSH identity was not trusted. Reconnect to review its fingerprint."));
        auto* reconnect = pane.findChild<QPushButton*>(QStringLiteral("remote-reconnect"));
        ASSERT_TRUE(reconnect != nullptr && reconnect->isVisible());
        asked.window->grab().save(QDir::current().filePath("host-key-declined.png"));

        // The failure set up by Asked is used up by the first connect, as the trust test shows by
        // connecting after it. The reconnect therefore needs a failure of its own to raise the
        // question again.
        asked.world->server->fail(testing::FakeOperation::connect, "",
                                  RemoteError::hostKeyApproval(serverKey, fingerprint, false));
        QTest::mouseClick(reconnect, Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return asked.window->hostApprovalSheet() != nullptr; }));
        EXPECT_EQ(asked.sheet().challenge().fingerprint, fingerprint);
    }
}

TEST(HostApprovalDialog, TrustStoresTheKeyClosesTheSheetAndLoadsTheFolder) {
    Asked asked;
    QTest::mouseClick(asked.sheet().findChild<QPushButton*>(QStringLiteral("host-approval-trust")),
                      Qt::LeftButton);
    // The folder's path appears once the connect and the listing have succeeded, so waiting for it
    // covers the whole way from the click to the loaded folder.
    ASSERT_TRUE(waitUntil([&] { return asked.window->browser().path() == "/home/deploy"; }));
    EXPECT_EQ(asked.window->hostApprovalSheet(), nullptr);
    EXPECT_EQ(asked.window->browser().challenge(), std::nullopt);
    EXPECT_EQ(asked.storedKey(), serverKey);
    EXPECT_FALSE(asked.window->browser().entries().empty());
    EXPECT_EQ(asked.world->model().errorMessage(), std::nullopt);
}

TEST(HostApprovalDialog, AFailingSaveKeepsTheSheetOpenAndLoadsNothing) {
    // The writer keeps a reference to this flag, so it is declared before the world that holds the
    // writer and outlives it. It starts false because the setup has to save the profile
    // successfully.
    bool failWrites = false;
    Asked asked([&](QuillmereModel::Services& services) {
        services.connectionFileWriter = [&failWrites](const std::filesystem::path& path,
                                                      std::string_view contents) {
            if (failWrites) {
                // Raises the error a full disk would give, in place of writing, so the file on
                // disk keeps its earlier contents.
                throw std::system_error(ENOSPC, std::generic_category(), "write connections");
            }
            writeFileAtomically(path, contents);
        };
    });
    // Switched on after the window has asked its question, so the save that trusting causes is the
    // one that fails.
    failWrites = true;
    // The pointer is taken before the click so that the comparison below can show that this very
    // sheet stays open, not that another took its place.
    QPointer<HostApprovalDialog> sheet = asked.window->hostApprovalSheet();
    QTest::mouseClick(sheet->findChild<QPushButton*>(QStringLiteral("host-approval-trust")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return asked.world->model().errorMessage().has_value(); }));
    EXPECT_EQ(asked.window->hostApprovalSheet(), sheet.data());
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(asked.window->browser().challenge().has_value());
    // The failed write must not leave the key in the model's view of the profiles either;
    // otherwise the window would look as if the server were trusted while the file says otherwise.
    EXPECT_EQ(asked.storedKey(), std::nullopt);
    EXPECT_EQ(asked.loads->size(), 0);
}

// The connection was interrupted; the user reaches Reconnect with the keyboard and presses it, and the server
// now shows a key nobody has trusted. The sheet that opens takes the keyboard (Escape reaches it and closes
// it), and the keyboard is back in the window after it.
TEST(HostApprovalDialog, TheSheetThatReconnectRaisesTakesTheKeyboardAndGivesItBack) {
    const ConnectionProfile profile = buildServer();
    const ConnectionInstance instance{UUID::random(), profile, 2};
    WindowWorld world(queueOf({instance}));
    world.model().connections()->save(profile);
    // The first connect fails as a plain disconnect, so the window starts with a Reconnect button
    // and no sheet. The host-key failure is set up later, for the connect that the button starts.
    world.server->fail(testing::FakeOperation::connect, "", RemoteError::disconnected());
    runToEnd(world.model().refresh());
    const std::unique_ptr<ConnectionWindow> window = world.open(instance.id);
    // Qt gives keyboard focus within the active window, so the focus checks below would mean
    // nothing before the window is active.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QPushButton* reconnect = nullptr;
    // The button is looked up afresh in every round, because it may not exist until the failed
    // connect has been shown.
    ASSERT_TRUE(waitUntil([&] {
        reconnect = window->findChild<QPushButton*>(QStringLiteral("remote-reconnect"));
        return reconnect != nullptr && reconnect->isVisible();
    }));
    reconnect->setFocus(Qt::TabFocusReason);
    world.server->fail(testing::FakeOperation::connect, "",
                       RemoteError::hostKeyApproval(serverKey, fingerprint, true));

    // Sends a key to whatever has the focus and then runs posted work, such as the effects of
    // closing a sheet. The assertion returns from the lambda alone, not from the test.
    const auto press = [](Qt::Key key) {
        QWidget* target = QApplication::focusWidget();
        ASSERT_NE(target, nullptr) << "nothing has the keyboard";
        QTest::keyClick(target, key);
        testing::runPosted();
    };
    press(Qt::Key_Space);
    // Waits for activation as well as existence: a sheet that opened without becoming the active
    // window would not receive the Escape pressed next.
    ASSERT_TRUE(waitUntil([&] {
        return window->hostApprovalSheet() != nullptr &&
               QApplication::activeWindow() == window->hostApprovalSheet();
    }));
    EXPECT_EQ(QApplication::focusWidget(),
              window->hostApprovalSheet()->findChild<QPushButton*>(QStringLiteral("host-approval-cancel")));

    press(Qt::Key_Escape);
    EXPECT_EQ(window->hostApprovalSheet(), nullptr);
    EXPECT_EQ(window->browser().challenge(), std::nullopt);
    // The window becomes active again some time after the sheet closes, so this is waited for
    // before asking which widget got the focus back.
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == window.get(); }));
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->window(), window.get());
}

} // namespace
} // namespace quillmere
