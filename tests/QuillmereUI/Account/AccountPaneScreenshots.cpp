/*
 * Renders the account pane, its alerts and the browser session's dialog, writes them as PNG files
 * into the current directory, and checks their sizes against their layouts. The first test builds
 * a fresh fixture, model and view per state and holds the service's answer where a state lasts
 * only while a request runs. The second keeps one signed-in view and closes one window before
 * opening the next. Both pass their widgets through the same save step.
 */
#include "AccountTestSupport.h"
#include "QuillmereUI/Account/AccountSettingsView.h"
#include "QuillmereUI/Account/BrowserSession.h"

#include <QDir>
#include <QPushButton>
#include <QTest>

namespace quillmere {
namespace {

using testing::AccountFixture;
using testing::storedAccount;
using testing::waitUntil;
using Answer = testing::LoopbackService::Answer;

// Saves what a person looks at into the build folder, one PNG per state of the Account tab, its alerts and
// the browser session's dialog. Run under xvfb-run with QT_QPA_PLATFORM=xcb for real fonts.
class AccountPaneScreenshots : public ::testing::Test, public AccountFixture {
protected:
    static constexpr QSize tabSize{560, 420};

    // Waits 50 ms with the event loop running, so pending layout and paint events are handled
    // before the grab. The checks are not fatal, so a failed state does not keep the later ones
    // from being saved. The name "notice" gives account-pane-notice.png.
    static void save(QWidget& widget, const QString& name) {
        QTest::qWait(50);
        const QString path = QDir::current().filePath("account-pane-" + name + ".png");
        EXPECT_TRUE(widget.grab().save(path)) << path.toStdString();
        // Nothing is cut off: the widget is at least as large as its layout asks.
        EXPECT_GE(widget.width(), widget.minimumSizeHint().width()) << name.toStdString();
        EXPECT_GE(widget.height(), widget.minimumSizeHint().height()) << name.toStdString();
    }
};

TEST_F(AccountPaneScreenshots, EachState) {
    const struct {
        const char* name;
        std::optional<StoredAccount> account;
        const char* click; // a button to press first, its answer held
        std::string method;
        std::string target;
    } cases[] = {
        {"signed-out", std::nullopt, nullptr, {}, {}},
        {"signing-in", std::nullopt, "account-sign-in", "POST", "/v1/auth/apple/start"},
        {"signed-in", storedAccount(), nullptr, {}, {}},
        {"signed-in-without-name", StoredAccount{"acct-1", "t", "a", "", ""}, nullptr, {}, {}},
        {"signing-out", storedAccount(), "account-sign-out", "DELETE", "/v1/account/session"},
        {"expired", storedAccount(""), nullptr, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Local to the pass, so no stored account or held answer carries over from the state
        // before.
        AccountFixture fixture;
        if (c.account) {
            fixture.storeAccount(*c.account);
        }
        if (c.click) {
            // The answer has to be in place before the click sends the request. While it stalls,
            // the model stays busy and the picture shows the operation under way.
            Answer held = Answer::json(200, "{}");
            held.stall = true;
            fixture.service.answer(c.method, c.target, {held});
        }
        const auto model = fixture.model();
        AccountSettingsView view(*model);
        view.resize(tabSize);
        view.show();
        if (c.click) {
            QTest::mouseClick(view.findChild<QPushButton*>(c.click), Qt::LeftButton);
        }
        save(view, c.name);
        fixture.service.releaseStalled();
        // The operation has to end before the view, model and fixture of this pass are destroyed.
        // States without a click are idle already.
        EXPECT_TRUE(waitUntil([&] { return model->activity() == AccountModel::Activity::idle; }));
        if (auto* alert = view.noticeAlert()) {
            alert->done(0);
        }
    }
}

TEST_F(AccountPaneScreenshots, AlertsAndTheBrowserDialog) {
    storeAccount(storedAccount());
    const auto model = this->model();
    AccountSettingsView view(*model);
    view.resize(tabSize);
    view.show();

    model->setNotice(AccountModel::Notice{
        "Could Not Delete Account", "Could not reach the Quillmere service: Could not resolve host name"});
    ASSERT_NE(view.noticeAlert(), nullptr);
    save(*view.noticeAlert(), "notice");
    view.noticeAlert()->done(0);

    QTest::mouseClick(view.findChild<QPushButton*>("account-delete"), Qt::LeftButton);
    ASSERT_NE(view.deleteConfirmation(), nullptr);
    save(*view.deleteConfirmation(), "delete-confirmation");
    view.deleteConfirmation()->done(0);

    class NoBrowser final : public UrlOpener {
        bool open(const QUrl&) override { return true; }
    };
    // NoBrowser reports success without opening anything, so the session goes on waiting and its
    // dialog stays up to be grabbed.
    SignInCallbackRouter router(log->logger("account"));
    BrowserSession session(&view, router, std::make_shared<NoBrowser>(), log->logger("account"));
    auto waiting =
        session.open("https://appleid.apple.com/auth/authorize?state=s&nonce=n", "com.orvik.quillmere.auth");
    ASSERT_NE(session.dialog(), nullptr);
    save(*session.dialog(), "browser-dialog");
    session.dialog()->done(0);
    // No callback ever reaches the router. Closing the dialog is what ends the wait, and the
    // session then yields no URL.
    EXPECT_EQ(testing::runToEnd(std::move(waiting)), std::nullopt);
}

} // namespace
} // namespace quillmere
