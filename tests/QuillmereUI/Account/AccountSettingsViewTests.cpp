/*
 * Drives the account pane through real clicks and checks what it shows against the state of the
 * model behind it. The tests store an account or leave the keyring empty, build the model, then
 * the view, and find widgets by object name. Where an operation must be seen while it runs, the
 * loopback service holds its answer until the test has looked, then releases it and waits for the
 * model to become idle. Tests that go through several account states or operations use a separate
 * fixture for each, so that nothing is shared between them.
 */
#include "AccountTestSupport.h"
#include "QuillmereUI/Account/AccountSettingsView.h"
#include "support/ui/SystemFixedFont.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

namespace quillmere {
namespace {

using testing::AccountFixture;
using testing::runToEnd;
using testing::storedAccount;
using testing::waitUntil;
using Answer = testing::LoopbackService::Answer;

class AccountPane : public ::testing::Test, public AccountFixture {
protected:
    // Matches both the object name and the type T, so asking for a QLabel does not find a button
    // of that name. The failure message carries the name, which tells a renamed widget from a
    // wrong state.
    template <typename T = QWidget>
    T* child(const AccountSettingsView& view, const char* name) const {
        T* found = view.findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // Shown on screen, which needs the pane's window to be shown too.
    bool onScreen(const AccountSettingsView& view, const char* name) const {
        // A widget inside a hidden block counts as hidden here, even if nobody hid the widget
        // itself. That lets the tests ask about a label without knowing which block holds it.
        return child(view, name)->isVisibleTo(&view);
    }
    QString textOf(const AccountSettingsView& view, const char* name) const {
        return child<QLabel>(view, name)->text();
    }
    // Holds the service's answers to `target` until the end of the test.
    void holdAnswers(const std::string& method, const std::string& target) {
        // Must run before the click that sends the request. It works on the test's own service, so
        // cases with a local fixture set up their answers themselves.
        Answer held = Answer::json(200, "{}");
        held.stall = true;
        service.answer(method, target, {held});
    }
    // Lets held answers go and waits for the model to be idle again.
    void finish(AccountModel& model) {
        service.releaseStalled();
        EXPECT_TRUE(waitUntil([&] { return model.activity() == AccountModel::Activity::idle; }));
    }
};

TEST_F(AccountPane, ShowsTheBlockOfEachAccountState) {
    const QString optionalCaption =
        "A Quillmere account is optional: everything works without one. Signing in links "
        "this computer to you, so the logs you send can be found when you ask for help.";
    const QString expiredCaption =
        "Your sign-in has expired. Sign in with Apple again to reach your account.";
    // Starts from an account with a session token, so the result always counts as signed in and
    // only the texts of the block vary.
    auto named = [](std::string name, std::string email) {
        StoredAccount account = storedAccount();
        account.name = std::move(name);
        account.email = std::move(email);
        return account;
    };
    // Fields marked for the other state are left empty and not compared. For "name only", the name
    // "Ann" is shown and, with no e-mail to show, the second line falls back to "Apple ID: Signed
    // In".
    const struct {
        const char* name;
        std::optional<StoredAccount> account;
        bool signedIn;
        QString caption; // signed out
        bool expiredSignOut;
        bool nameShown;     // signed in
        QString secondLine; // signed in
    } cases[] = {
        {"no account", std::nullopt, false, optionalCaption, false, false, {}},
        {"expired", storedAccount(""), false, expiredCaption, true, false, {}},
        {"name and e-mail",
         named("Ann <b>Example</b>", "ann@example.com"),
         true,
         {},
         false,
         true,
         "ann@example.com"},
        {"neither", named("", ""), true, {}, false, false, "Apple ID: Signed In"},
        {"name only", named("Ann", ""), true, {}, false, true, "Apple ID: Signed In"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountFixture fixture;
        if (c.account) {
            fixture.storeAccount(*c.account);
        }
        const auto model = fixture.model();
        AccountSettingsView view(*model);
        view.show();
        EXPECT_EQ(onScreen(view, "account-signed-in"), c.signedIn);
        EXPECT_EQ(onScreen(view, "account-signed-out"), !c.signedIn);
        if (c.signedIn) {
            EXPECT_EQ(onScreen(view, "account-name"), c.nameShown);
            EXPECT_EQ(textOf(view, "account-name"), QString::fromStdString(c.account->name));
            // A label's text() returns the raw string whatever its format, so the comparison above
            // would pass even if the <b> in the name were rendered as bold. Only the format shows
            // that it is displayed literally.
            EXPECT_EQ(child<QLabel>(view, "account-name")->textFormat(), Qt::PlainText);
            EXPECT_EQ(textOf(view, "account-email"), c.secondLine);
            // Compares two yes-or-no answers: the label accepts interaction exactly when the
            // account has an e-mail. In the fallback rows the e-mail is empty, so no interaction
            // is expected.
            EXPECT_EQ(child<QLabel>(view, "account-email")->textInteractionFlags() != Qt::NoTextInteraction,
                      !c.account->email.empty())
                << "only an address can be selected";
            EXPECT_TRUE(child(view, "account-sign-out")->isEnabled());
            EXPECT_FALSE(onScreen(view, "account-leaving-progress"));
        } else {
            EXPECT_EQ(textOf(view, "account-caption"), c.caption);
            EXPECT_TRUE(child(view, "account-sign-in")->isEnabled());
            EXPECT_EQ(onScreen(view, "account-expired-sign-out"), c.expiredSignOut);
            EXPECT_FALSE(onScreen(view, "account-signing-in"));
            EXPECT_FALSE(onScreen(view, "account-signing-in-progress"));
        }
    }
}

TEST_F(AccountPane, TheSupportSectionGivesTheAddressAndThisComputersShortID) {
    const auto model = this->model();
    AccountSettingsView view(*model);
    view.show();
    auto* shortID = child<QLabel>(view, "device-short-id");
    // The first eight characters of the identifier in testDevice(), which continues with
    // "0123456789".
    EXPECT_EQ(shortID->text(), "DEVICEID");
    EXPECT_TRUE(testing::asksForTheSystemFixedFont(shortID->font()));
    EXPECT_TRUE(shortID->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(textOf(view, "device-title"), "This computer");
    EXPECT_EQ(shortID->toolTip(),
              "How the Quillmere service knows this computer. Mention it when you ask for help.");
    auto* address = child<QLabel>(view, "support-address");
    EXPECT_EQ(address->text().toStdString(), AccountModel::supportEmail);
    EXPECT_TRUE(address->textInteractionFlags() & Qt::TextSelectableByMouse);
}

TEST_F(AccountPane, TheSignInButtonTakesItsColoursFromTheAppearanceAtCreation) {
    const auto model = this->model();
    // The palette belongs to the whole application, so it is put back at the end of each pass to
    // keep it from reaching later tests.
    const QPalette original = QApplication::palette();
    for (const bool dark : {false, true}) {
        QPalette palette = original;
        palette.setColor(QPalette::Window, dark ? QColor(30, 30, 30) : QColor(240, 240, 240));
        QApplication::setPalette(palette);
        // Built only after the palette is set, because the button settles its colours when the
        // view is created. A view made earlier would not show what this pass tests.
        AccountSettingsView view(*model);
        auto* button = child<QPushButton>(view, "account-sign-in");
        EXPECT_EQ(button->size(), AccountSettingsView::signInButtonSize);
        EXPECT_EQ(button->text(), "Sign in with Apple");
        EXPECT_EQ(button->property("darkAppearance").toBool(), dark);
        view.show();
        const QImage face = button->grab().toImage();
        // The coordinates come from the image, not from the button, because on a scaled screen the
        // grab has more pixels than the button's logical size.
        const QColor middle = face.pixelColor(face.width() / 8, face.height() / 2);
        // The button contrasts with the window: a window of 30, 30, 30 expects a face lighter than
        // 128, and one of 240, 240, 240 expects a face that is not.
        EXPECT_EQ(middle.lightness() > 128, dark) << "white on dark, black on light";
        QApplication::setPalette(original);
    }
}

TEST_F(AccountPane, ControlsThatStartAnotherOperationAreDisabledWhileOneRuns) {
    // Signing in.
    holdAnswers("POST", "/v1/auth/apple/start");
    auto model = this->model();
    {
        AccountSettingsView view(*model);
        view.show();
        QTest::mouseClick(child(view, "account-sign-in"), Qt::LeftButton);
        // Checked with no wait after the click, so the model has to change its activity before the
        // click handler returns, not when the request is answered.
        EXPECT_EQ(model->activity(), AccountModel::Activity::signingIn);
        EXPECT_FALSE(child(view, "account-sign-in")->isEnabled());
        EXPECT_TRUE(onScreen(view, "account-signing-in"));
        EXPECT_TRUE(onScreen(view, "account-signing-in-progress"));
        EXPECT_EQ(textOf(view, "account-signing-in"), "Signing in\u2026");
        finish(*model);
        EXPECT_TRUE(child(view, "account-sign-in")->isEnabled());
        EXPECT_FALSE(onScreen(view, "account-signing-in"));
    }

    // Signing out and deleting.
    const struct {
        const char* button;
        std::string method;
        std::string target;
        AccountModel::Activity activity;
    } cases[] = {
        {"account-sign-out", "DELETE", "/v1/account/session", AccountModel::Activity::signingOut},
        {"account-delete-confirm", "DELETE", "/v1/account", AccountModel::Activity::deleting},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        AccountFixture fixture;
        Answer held = Answer::json(200, "{}");
        held.stall = true;
        fixture.service.answer(c.method, c.target, {held});
        fixture.storeAccount(storedAccount());
        const auto signedIn = fixture.model();
        AccountSettingsView view(*signedIn);
        view.show();
        // Deleting takes two clicks: the first only opens the confirmation, and the second, inside
        // it, sends the request. Signing out starts at once.
        if (c.activity == AccountModel::Activity::deleting) {
            QTest::mouseClick(child(view, "account-delete"), Qt::LeftButton);
            ASSERT_NE(view.deleteConfirmation(), nullptr);
            QTest::mouseClick(view.deleteConfirmation()->findChild<QPushButton*>(c.button), Qt::LeftButton);
        } else {
            QTest::mouseClick(child(view, c.button), Qt::LeftButton);
        }
        EXPECT_EQ(signedIn->activity(), c.activity);
        // The widget around the actions is disabled, and Qt disables its children with it, so
        // neither operation can be started again while this one runs.
        EXPECT_FALSE(child(view, "account-signed-in-actions")->isEnabled());
        EXPECT_TRUE(onScreen(view, "account-leaving-progress"));
        fixture.service.releaseStalled();
        EXPECT_TRUE(waitUntil([&] { return signedIn->activity() == AccountModel::Activity::idle; }));
        // The account goes only once the held answer has been let through, and the pane then
        // changes to the signed-out block without being reopened.
        EXPECT_EQ(signedIn->account(), std::nullopt);
        EXPECT_TRUE(onScreen(view, "account-signed-out"));
    }
}

TEST_F(AccountPane, DeleteAccountOnlyAsksAndCancelLeavesEverything) {
    storeAccount(storedAccount());
    const auto model = this->model();
    AccountSettingsView view(*model);
    view.show();
    QTest::mouseClick(child(view, "account-delete"), Qt::LeftButton);
    // The box must open without blocking. If the click ran a nested event loop, it would not
    // return and the checks below could not run while the box is up.
    QMessageBox* confirmation = view.deleteConfirmation();
    ASSERT_NE(confirmation, nullptr);
    EXPECT_TRUE(view.isConfirmingDelete());
    EXPECT_TRUE(confirmation->isVisible());
    EXPECT_EQ(confirmation->windowModality(), Qt::WindowModal);
    EXPECT_EQ(confirmation->text(), "Delete Your Quillmere Account?");
    EXPECT_EQ(
        confirmation->informativeText(),
        "Your account is removed from the Quillmere service and this computer is signed out. Your saved "
        "connections, downloads and files are not touched.");
    auto* deleteButton = confirmation->findChild<QPushButton*>("account-delete-confirm");
    ASSERT_NE(deleteButton, nullptr);
    EXPECT_EQ(deleteButton->text(), "Delete Account");
    EXPECT_EQ(confirmation->buttonRole(deleteButton), QMessageBox::DestructiveRole);
    EXPECT_TRUE(service.requests().empty()) << "asking deletes nothing";

    QTest::mouseClick(confirmation->findChild<QPushButton*>("account-delete-cancel"), Qt::LeftButton);
    EXPECT_FALSE(view.isConfirmingDelete());
    // The requests are read a second time after runPosted(), so that a deletion started late,
    // after the box has closed, would be noticed too.
    testing::runPosted();
    EXPECT_TRUE(service.requests().empty());
    EXPECT_TRUE(model->isSignedIn());
    EXPECT_EQ(model->activity(), AccountModel::Activity::idle);
}

TEST_F(AccountPane, ANoticeRaisedWhileClosedShowsOnOpeningAndOKClearsIt) {
    storeAccount(storedAccount(""));
    const auto model = this->model();
    QWidget window;
    // The window owns the view and is not shown yet, so the view exists but is closed when the
    // notice is raised.
    auto* view = new AccountSettingsView(*model, &window);
    const AccountModel::Notice notice{"Could Not Delete Account", "The service said <b>no</b> & left."};
    model->setNotice(notice);
    EXPECT_EQ(view->noticeAlert(), nullptr) << "nothing shows while the pane is closed";

    window.show();
    QMessageBox* alert = view->noticeAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_EQ(alert->text(), "Could Not Delete Account");
    EXPECT_EQ(alert->informativeText(), "The service said <b>no</b> & left.");
    // The name QMessageBox itself gives the label of its informative text. The box has no accessor
    // for that label, and its format has to be checked there.
    auto* message = alert->findChild<QLabel*>("qt_msgbox_informativelabel");
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->textFormat(), Qt::PlainText) << "a server's text is never markup";
    EXPECT_EQ(view->shown(), notice);

    QTest::mouseClick(alert->button(QMessageBox::Ok), Qt::LeftButton);
    // Dismissing clears the notice in the model, while the view keeps its own copy in shown().
    // Without that copy the alert would lose its texts while still closing.
    EXPECT_EQ(model->notice(), std::nullopt);
    EXPECT_EQ(view->shown(), notice) << "the alert keeps its texts while it closes";
    // Hiding and showing the window repeats the opening that raised the alert above. With the
    // model's notice cleared, nothing is raised this time.
    window.hide();
    window.show();
    EXPECT_EQ(view->noticeAlert(), nullptr) << "a dismissed notice does not come back";

    // Any other way of closing dismisses it too, and a notice raised while open shows at once.
    model->setNotice(AccountModel::storageNotice());
    ASSERT_NE(view->noticeAlert(), nullptr);
    QTest::keyClick(view->noticeAlert(), Qt::Key_Escape);
    EXPECT_EQ(model->notice(), std::nullopt);
}

TEST_F(AccountPane, SignOutOfAnExpiredSessionClearsTheStoredAccount) {
    storeAccount(storedAccount(""));
    const auto model = this->model();
    AccountSettingsView view(*model);
    view.show();
    ASSERT_TRUE(onScreen(view, "account-expired-sign-out"));
    QTest::mouseClick(child(view, "account-expired-sign-out"), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return !model->account(); }));
    // Waited for separately, because the model can drop its account before the keyring has removed
    // the stored copy.
    EXPECT_TRUE(waitUntil([&] { return !storedNow(); }));
    // An expired account has no session token, so signing out is purely local and the service is
    // not asked to end a session.
    EXPECT_TRUE(service.requests().empty());
    EXPECT_FALSE(onScreen(view, "account-expired-sign-out"));
}

} // namespace
} // namespace quillmere
