/*
 * Tests the dialog that sends logs: its description limit, when Send is enabled, which keys send
 * or close it, and how the email field is filled and stored. A derived fixture opens the sheet
 * over a shown window and has it deleted on close, so tests watch a QPointer to see it go. The
 * fixture's submitter records each call and can hold or fail it, which lets a test stop in the
 * middle of a send. Checks that nothing was sent run posted events first, so a late submission
 * would be caught.
 */
#include "QuillmereUI/Settings/SendLogsSheet.h"
#include "SettingsWidgetFixture.h"
#include "support/ui/RunTask.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::runPosted;
using testing::SettingsWidgetFixture;
using testing::waitUntil;

// The fixture seeds the defaults under this key and the tests read the stored address back from
// it.
const std::string emailKey(SendLogsSheet::supportEmailKey);

// Opens a sheet ready for use. The window is a member of the derived struct, so it and the sheet
// it owns are destroyed before the model and submitter in the base.
struct SheetFixture : SettingsWidgetFixture {
    QWidget window;
    // Owned by the window and left dangling once the sheet closes and is deleted. Tests that go on
    // after a close keep a QPointer instead.
    SendLogsSheet* sheet = nullptr;

    explicit SheetFixture(std::optional<std::string> storedEmail = std::nullopt,
                          std::string accountEmail = {}) {
        // Stored and account addresses must be in place before the sheet is built. With no stored
        // address the key stays absent, which differs from storing an empty one.
        if (storedEmail) {
            fakes.defaults->set(emailKey, *storedEmail);
        }
        submitter.email = std::move(accountEmail);
        addLogEntry();
        window.resize(600, 600);
        window.show();
        sheet = new SendLogsSheet(*model, submitter, &window);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        // open() returns at once, unlike exec(), so the test body can drive the modal sheet.
        sheet->open();
    }

    template <typename T = QWidget>
    T* part(const char* name) const {
        return sheet->findChild<T*>(QString::fromLatin1(name));
    }
    QPlainTextEdit* description() const { return part<QPlainTextEdit>("send-description"); }
    QPushButton* sendButton() const { return part<QPushButton>("send-send"); }
    QString counter() const { return part<QLabel>("send-counter")->text(); }
};

TEST(SendLogsSheet, TheDescriptionLimitCountsUTF16Units) {
    SheetFixture fixture;
    auto* description = fixture.description();
    description->setFocus();

    // This emoji lies outside the basic plane and takes a surrogate pair, so one visible character
    // counts as 2.
    description->insertPlainText(QStringLiteral("\U0001F600"));
    EXPECT_EQ(fixture.counter(), "Limit: 2/4000");

    description->clear();
    // 3999 letters leave room for one unit, but the emoji needs two and would end at 4001. Cutting
    // at 4000 would leave half a pair, so the text stops at 3999 and everything after it is
    // dropped too.
    description->insertPlainText(QString(3'999, QLatin1Char('a')) + QStringLiteral("\U0001F600 and more"));
    EXPECT_EQ(description->toPlainText(), QString(3'999, QLatin1Char('a')))
        << "the emoji astride the limit goes whole";
    EXPECT_EQ(fixture.counter(), "Limit: 3999/4000");
    // The cursor must end at the end of the shortened text, not where the full insertion would
    // have put it.
    EXPECT_EQ(description->textCursor().position(), 3'999);

    description->clear();
    // Single-unit letters can fill the limit exactly: of 5000, the first 4000 stay.
    description->insertPlainText(QString(5'000, QLatin1Char('b')));
    EXPECT_EQ(description->toPlainText().size(), 4'000);
    EXPECT_EQ(fixture.counter(), "Limit: 4000/4000");
}

TEST(SendLogsSheet, ABlankDescriptionCannotBeSent) {
    SheetFixture fixture;
    EXPECT_FALSE(fixture.sendButton()->isEnabled());
    // Spaces, tabs and line breaks alone count as blank.
    fixture.description()->setPlainText(QStringLiteral("  \n\t \n"));
    EXPECT_FALSE(fixture.sendButton()->isEnabled());
    // Return in the email field normally sends, as the next test shows, so here it must respect
    // the disabled button.
    QTest::keyClick(fixture.part("send-email"), Qt::Key_Return);
    runPosted();
    EXPECT_TRUE(fixture.submitter.calls.empty()) << "a disabled Send answers no shortcut";
    fixture.description()->setPlainText(QStringLiteral("  x "));
    EXPECT_TRUE(fixture.sendButton()->isEnabled());
}

TEST(SendLogsSheet, ReturnSendsAndASuccessCloses) {
    SheetFixture fixture;
    // Turns null when the sheet is deleted, which is how the wait below sees that it closed.
    QPointer<SendLogsSheet> sheet = fixture.sheet;
    fixture.description()->setPlainText(QStringLiteral("  It stops at 40%\n"));
    QTest::keyClicks(fixture.part("send-email"), QStringLiteral(" me@example.com "));
    QTest::keyClick(fixture.part("send-email"), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return sheet.isNull(); }));
    ASSERT_EQ(fixture.submitter.calls.size(), 1u);
    // The submitter gets both fields trimmed, while the stored address keeps the spaces that were
    // typed.
    EXPECT_EQ(fixture.submitter.calls[0].description, "It stops at 40%");
    EXPECT_EQ(fixture.submitter.calls[0].email, "me@example.com");
    EXPECT_EQ(fixture.fakes.defaults->stringValue(emailKey), " me@example.com ") << "stored as typed";
}

// A focused Cancel answers Return as any dialog's button does: the sheet closes and nothing is sent.
TEST(SendLogsSheet, ReturnOnTheFocusedCancelCloses) {
    SheetFixture fixture;
    QPointer<SendLogsSheet> sheet = fixture.sheet;
    fixture.description()->setPlainText(QStringLiteral("It stops at 40%"));
    QWidget* cancel = fixture.part("send-cancel");
    cancel->setFocus(Qt::TabFocusReason);
    QTest::keyClick(cancel, Qt::Key_Return);
    // Closing deletes the sheet later, so either sign of it will do here.
    ASSERT_TRUE(waitUntil([&] { return sheet.isNull() || !sheet->isVisible(); }));
    runPosted();
    EXPECT_TRUE(fixture.submitter.calls.empty());
}

// Walks one sheet through a held send, a failure and a retryable state, trying to close it before
// and after.
TEST(SendLogsSheet, EscapeClosesUnlessSending) {
    SheetFixture fixture;
    QPointer<SendLogsSheet> sheet = fixture.sheet;
    fixture.submitter.hold = true;
    fixture.description()->setPlainText(QStringLiteral("It broke"));
    QTest::mouseClick(fixture.sendButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return fixture.submitter.calls.size() == 1; }));

    EXPECT_FALSE(fixture.part<QPushButton>("send-cancel")->isEnabled());
    EXPECT_FALSE(fixture.sendButton()->isEnabled());
    // Escape and close() reach a dialog by different paths, and both have to be refused while the
    // send runs.
    QTest::keyClick(fixture.description(), Qt::Key_Escape);
    fixture.sheet->close();
    runPosted();
    // Deletion on close is set, so a surviving pointer shows that neither attempt got through.
    ASSERT_FALSE(sheet.isNull());
    EXPECT_TRUE(sheet->isVisible()) << "nothing closes the sheet while it sends";

    // The failure is set before the release, so the held call ends with it.
    fixture.submitter.failure = "The service is unavailable.";
    fixture.submitter.release();
    auto* failure = fixture.part<QLabel>("send-failure");
    ASSERT_TRUE(waitUntil([&] { return !fixture.logging().isSending(); }));
    EXPECT_TRUE(failure->isVisible());
    EXPECT_EQ(failure->text(), "The service is unavailable.");
    EXPECT_EQ(fixture.description()->toPlainText(), "It broke") << "a failure keeps the text";
    EXPECT_TRUE(fixture.sendButton()->isEnabled());

    // The same key that was refused during the send closes the sheet once the send is over.
    QTest::keyClick(fixture.description(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return sheet.isNull(); }));
}

TEST(SendLogsSheet, TheAccountsAddressIsSuggestedOnlyForAnEmptyField) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::string account;
        QString shown;
        std::optional<std::string> storedAfter;
    };
    // A suggested address is stored as well as shown, even though nobody typed it. Without an
    // account the stored value ends up empty, and an address already stored wins over the
    // account's.
    const Case cases[] = {
        {"empty, signed in", std::nullopt, "me@example.com", "me@example.com", "me@example.com"},
        {"empty, no account", std::nullopt, "", "", ""},
        {"stored address stays", "old@example.com", "me@example.com", "old@example.com", "old@example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SheetFixture fixture(c.stored, c.account);
        auto* email = fixture.part<QLineEdit>("send-email");
        EXPECT_EQ(email->text(), c.shown);
        EXPECT_EQ(email->placeholderText(), "optional");
        EXPECT_EQ(fixture.fakes.defaults->stringValue(emailKey), c.storedAfter);
        // Only once per sheet: a cleared field stays clear when the sheet shows again.
        email->clear();
        // Hides the sheet instead of closing it, since closing would delete it and end the test of
        // showing it twice.
        fixture.sheet->hide();
        fixture.sheet->show();
        EXPECT_EQ(email->text(), "");
        fixture.sheet->reject();
    }
}

// The phrase for one hour carries no number, while longer presets name theirs, as in "the last 2
// hours".
TEST(SendLogsSheet, TimeframePhrases) {
    EXPECT_EQ(SendLogsSheet::timeframePhrase(LogDuration::everything), "every day it has kept");
    EXPECT_EQ(SendLogsSheet::timeframePhrase(LogDuration::custom), "the dates you chose");
    EXPECT_EQ(SendLogsSheet::timeframePhrase(LogDuration::lastHour), "the last hour");
    EXPECT_EQ(SendLogsSheet::timeframePhrase(LogDuration::last2Hours), "the last 2 hours");
}

} // namespace
} // namespace quillmere
