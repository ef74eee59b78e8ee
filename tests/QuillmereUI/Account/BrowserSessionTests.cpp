/*
 * Tests the router that hands a returning callback address to the sign-in expecting its state, and
 * the browser session built on top of it. A session opens the page through a UrlOpener, shows a
 * dialog on the anchor widget and registers the page's state with the router. Its task then ends
 * with the callback, or with std::nullopt when the user or the program closes it first. A
 * recording opener takes the browser's place here, and the tests play the returning browser by
 * calling route() themselves.
 */
#include "QuillmereUI/Account/BrowserSession.h"
#include "support/LogRecorder.h"
#include "support/ui/RunTask.h"

#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::runToEnd;
using testing::waitUntil;

const std::string scheme = "com.orvik.quillmere.auth";
// The state S-1 in this query ties the page to its callback, so the callbacks that should be
// accepted carry the same value.
const std::string page = "https://appleid.apple.com/auth/authorize?client_id=c&state=S-1&nonce=n";
const char* dropped = "A sign-in callback that no sign-in expects was dropped";

// Starts no browser: it keeps the addresses it was given and reports the chosen result, so false
// plays a browser that fails to start.
class RecordingOpener final : public UrlOpener {
public:
    explicit RecordingOpener(bool starts = true) : starts_(starts) {}
    bool open(const QUrl& url) override {
        opened.push_back(url);
        return starts_;
    }
    std::vector<QUrl> opened;

private:
    bool starts_;
};

TEST(BrowserSessionCallbackRouter, DeliversOnlyItsOwnCallbackOnceAsReceived) {
    const auto log = testing::LogRecorder::make();
    SignInCallbackRouter router(log->logger("account"));
    std::vector<std::string> delivered;
    // Resetting a registration withdraws its expectation, as the end of this test shows, so it has
    // to be kept while the cases run.
    auto registration =
        router.expect(scheme, "S-1", [&](std::string url) { delivered.push_back(std::move(url)); });

    // The cases share one router, so their order matters. The first five fail on a wrong state, a
    // wrong scheme, a repeated state, a lacking state and text that is no URL. The sixth matches
    // despite its capitals and uses the expectation up, which is why the seventh is refused
    // although its state is right.
    const struct {
        const char* callback;
        bool taken;
    } cases[] = {
        {"com.orvik.quillmere.auth://callback?state=S-2&ticket=t", false},
        {"org.example.other://callback?state=S-1&ticket=t", false},
        {"com.orvik.quillmere.auth://callback?state=S-1&state=S-1&ticket=t", false},
        {"com.orvik.quillmere.auth://callback?ticket=t", false},
        {"not a URL at all %%%", false},
        {"COM.Orvik.Quillmere.Auth://callback?ticket=a%2Db&state=S-1&extra=%F0%9F%98%80", true},
        {"com.orvik.quillmere.auth://callback?state=S-1&ticket=again", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(router.route(QString::fromUtf8(c.callback)), c.taken) << c.callback;
    }
    // The capitals and percent escapes must survive. Passing on a parsed QUrl instead of the
    // received text would already lower-case the scheme.
    EXPECT_EQ(delivered,
              std::vector<std::string>{
                  "COM.Orvik.Quillmere.Auth://callback?ticket=a%2Db&state=S-1&extra=%F0%9F%98%80"});
    // Seven cases less the one delivered leave six identical notices.
    EXPECT_EQ(log->messages(LogLevel::notice), std::vector<std::string>(6, dropped));
    EXPECT_FALSE(log->contains("S-1"));

    auto withdrawn =
        router.expect(scheme, "S-3", [&](std::string url) { delivered.push_back(std::move(url)); });
    withdrawn = {};
    EXPECT_FALSE(router.route("com.orvik.quillmere.auth://callback?state=S-3"));
    EXPECT_EQ(router.waiting(), 0u);
}

class BrowserSessionTest : public ::testing::Test {
protected:
    BrowserSessionTest() { anchor->show(); }

    // Looks only below the anchor, and gives null once the anchor is gone, because the QPointer
    // clears itself.
    QMessageBox* dialog() const {
        return anchor ? anchor->findChild<QMessageBox*>("browser-session-dialog") : nullptr;
    }

    std::shared_ptr<testing::LogRecorder> log = testing::LogRecorder::make();
    SignInCallbackRouter router{log->logger("account")};
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    QPointer<QWidget> anchor = new QWidget;

    ~BrowserSessionTest() override { delete anchor.data(); }
};

TEST_F(BrowserSessionTest, ReturnsTheCallbackOfItsStateUnchangedWhileAStrayOneWaitsInVain) {
    BrowserSession session(anchor, router, opener, log->logger("account"));
    auto opened = session.open(page, scheme);
    ASSERT_EQ(opener->opened.size(), 1u);
    EXPECT_EQ(opener->opened[0].toString(QUrl::FullyEncoded).toStdString(), page);
    QMessageBox* shown = dialog();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->text(), QString(BrowserSession::waitingText));
    EXPECT_EQ(shown->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(shown->isVisible());

    EXPECT_FALSE(router.route("com.orvik.quillmere.auth://callback?state=S-0&ticket=late"));
    // Lets posted work run first, so that a session wrongly ended by the stray callback would show
    // here.
    testing::runPosted();
    EXPECT_TRUE(shown->isVisible()) << "a stray callback does not end the sign-in";
    const QString callback = "com.orvik.quillmere.auth://callback?state=S-1&ticket=t%2Bx#";
    EXPECT_TRUE(router.route(callback));
    EXPECT_EQ(runToEnd(std::move(opened)), callback.toStdString());
    EXPECT_TRUE(waitUntil([&] { return dialog() == nullptr; }));
    EXPECT_EQ(router.waiting(), 0u);
    EXPECT_TRUE(log->messages(LogLevel::error).empty());
}

TEST_F(BrowserSessionTest, CancelTheAnchorsEndAndTheSessionsEndAreTheUserClosingIt) {
    enum class Close { cancel, escape, anchorGone, sessionGone };
    for (const Close close : {Close::cancel, Close::escape, Close::anchorGone, Close::sessionGone}) {
        SCOPED_TRACE(static_cast<int>(close));
        if (!anchor) {
            // The anchorGone round deletes the shared anchor, so the round after it needs a new
            // one.
            anchor = new QWidget;
            anchor->show();
        }
        auto session = std::make_unique<BrowserSession>(anchor, router, opener, log->logger("account"));
        auto opened = session->open(page, scheme);
        ASSERT_NE(dialog(), nullptr);
        switch (close) {
        case Close::cancel:
            QTest::mouseClick(dialog()->findChild<QPushButton*>("browser-session-cancel"), Qt::LeftButton);
            break;
        case Close::escape:
            QTest::keyClick(dialog(), Qt::Key_Escape);
            break;
        case Close::anchorGone:
            delete anchor.data();
            break;
        case Close::sessionGone:
            // The task outlives its session here and must still end with std::nullopt.
            session.reset();
            break;
        }
        EXPECT_EQ(runToEnd(std::move(opened)), std::nullopt);
        EXPECT_TRUE(waitUntil([&] { return dialog() == nullptr; }));
        EXPECT_EQ(router.waiting(), 0u);
    }
    EXPECT_TRUE(log->records().empty()) << "the model logs the outcome, not the session";
}

TEST_F(BrowserSessionTest, ABrowserThatDoesNotStartFailsWithOneLineAndALaterSessionWorks) {
    // A failed start has already reached the opener once. A page address with no state or with two
    // is refused before that, so its count stays 0 even though the opener would succeed.
    const struct {
        std::string url;
        bool starts;
        std::size_t opened;
    } cases[] = {
        {page, false, 1},
        {"https://appleid.apple.com/auth/authorize?client_id=c&nonce=n", true, 0},
        {"https://appleid.apple.com/auth/authorize?state=a&state=b", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto caseLog = testing::LogRecorder::make();
        auto failing = std::make_shared<RecordingOpener>(c.starts);
        BrowserSession session(anchor, router, failing, caseLog->logger("account"));
        EXPECT_THROW(runToEnd(session.open(c.url, scheme)), BrowserSessionError);
        EXPECT_EQ(failing->opened.size(), c.opened);
        EXPECT_EQ(caseLog->messages(LogLevel::error),
                  std::vector<std::string>{"The browser session could not start"});
        EXPECT_EQ(dialog(), nullptr);
        EXPECT_EQ(router.waiting(), 0u);
    }
    EXPECT_STREQ(BrowserSessionError().what(), "Quillmere could not open your browser.");

    // The router is the one the failed attempts used, so this also shows that they left nothing
    // behind that blocks the same state.
    BrowserSession later(anchor, router, opener, log->logger("account"));
    auto opened = later.open(page, scheme);
    router.route("com.orvik.quillmere.auth://callback?state=S-1&ticket=t");
    EXPECT_EQ(runToEnd(std::move(opened)), "com.orvik.quillmere.auth://callback?state=S-1&ticket=t");
}

} // namespace
} // namespace quillmere
