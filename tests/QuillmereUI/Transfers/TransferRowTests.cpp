#include "QuillmereUI/Toolkit/FileManagerReveal.h"
#include "QuillmereUI/Transfers/QueuePane.h"
#include "QuillmereUI/Transfers/TransferListModel.h"
#include "QuillmereUI/Transfers/TransferListView.h"
#include "QuillmereUI/Transfers/TransferRowContent.h"
#include "QuillmereUI/Transfers/TransferRowDelegate.h"
#include "QuillmereUI/Transfers/TransferRowEditor.h"
#include "TransferRowFixture.h"
#include "TransferTestQueue.h"
#include "support/ui/ApplicationStyles.h"
#include "support/ui/RunTask.h"
#include "support/ui/ServerNamesWithControls.h"

#include <QAccessible>
#include <QComboBox>
#include <QDir>
#include <QFontMetrics>
#include <QImage>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <map>

namespace quillmere {
namespace {

using testing::RowFixture;
using testing::TestQueue;
using testing::waitUntil;
using Strings = std::vector<std::string>;

class EnglishLocale : public ::testing::Test {
protected:
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void TearDown() override { QLocale::setDefault(QLocale::system()); }
};

using TransferRow = EnglishLocale;

const Date now = Date::fromUnixSeconds(1'700'000'000);

TransferJob fileJob(TransferState state, std::optional<std::uint64_t> size = 1'000'000,
                    std::uint64_t durable = 250'000) {
    TransferJob job =
        TransferJob::make(UUID::random(), "/r/a.zip",
                          DownloadDestination{URL::fileURL("/home/u/Downloads", true), {}, "a.zip"});
    if (size) {
        job.remoteVersion = RemoteFileVersion{*size, std::nullopt};
    }
    job.durableByteCount = durable;
    job.state = std::move(state);
    return job;
}

TEST_F(TransferRow, ShowsStateProgressRateAndTimeLeft) {
    const auto transferring = TransferState::transferring(UUID::random());
    const auto activity = [](std::optional<double> left, double rate = 2'500'000) {
        return std::optional<TransferActivity>(TransferActivity{"Downloading 3 of 9 files", rate, left});
    };
    // An attempt whose bytes arrive faster than they are made durable: the row shows what arrived.
    const auto receiving = [](std::uint64_t received) {
        TransferActivity live{"/srv/a.zip", 0, std::nullopt, 250'000};
        live.receivedBytes = received;
        return std::optional<TransferActivity>(live);
    };
    struct Case {
        const char* what;
        TransferJob job;
        std::optional<TransferActivity> activity;
        const char* status;
        const char* bytes;
        const char* rate;
        std::optional<double> progress;
    };
    const Case cases[] = {
        {"no activity yet",
         fileJob(transferring, 1'000'000, 0),
         {},
         "Connecting\u2026",
         "0 bytes of 1 MB",
         "",
         0.0},
        {"bytes but no activity", fileJob(transferring), {}, "Downloading", "250 KB of 1 MB", "", 0.25},
        {"59 s", fileJob(transferring), activity(59), "Downloading 3 of 9 files", "250 KB of 1 MB \u00B7 59s",
         "2.5 MB/s", 0.25},
        {"59.2 s", fileJob(transferring), activity(59.2), "Downloading 3 of 9 files",
         "250 KB of 1 MB \u00B7 1m", "2.5 MB/s", 0.25},
        {"61 s", fileJob(transferring), activity(61), "Downloading 3 of 9 files", "250 KB of 1 MB \u00B7 2m",
         "2.5 MB/s", 0.25},
        {"3,700 s", fileJob(transferring), activity(3700), "Downloading 3 of 9 files",
         "250 KB of 1 MB \u00B7 1h 2m", "2.5 MB/s", 0.25},
        {"no time left", fileJob(transferring), activity(0), "Downloading 3 of 9 files", "250 KB of 1 MB",
         "2.5 MB/s", 0.25},
        {"endless", fileJob(transferring), activity(std::numeric_limits<double>::infinity()),
         "Downloading 3 of 9 files", "250 KB of 1 MB", "2.5 MB/s", 0.25},
        {"an enormous rate", fileJob(transferring), activity(-1, 1e30), "Downloading 3 of 9 files",
         "250 KB of 1 MB", "9.22 EB/s", 0.25},
        {"received, not yet durable", fileJob(transferring), receiving(750'000), "/srv/a.zip",
         "750 KB of 1 MB", "", 0.75},
        {"queued while its attempt reports", fileJob(TransferState::queued()), receiving(600'000),
         "/srv/a.zip", "600 KB of 1 MB", "", 0.6},
        {"empty file", fileJob(TransferState::queued(), 0, 0), {}, "Queued", "0 bytes of 0 bytes", "", {}},
        // A stalled disk holds the attempt: nothing arrives, whatever the last measure said.
        {"pausing", fileJob(TransferState::pausing(UUID::random())), activity(30), "Pausing\u2026",
         "250 KB of 1 MB", "", 0.25},
        // The attempt let go of what it received and not made durable: the row shows what a resume goes on
        // from, also while its last report lingers.
        {"paused as its attempt's last report lingers", fileJob(TransferState::paused()), receiving(900'000),
         "Paused", "250 KB of 1 MB", "", 0.25},
        {"more on disk than the size",
         fileJob(TransferState::paused(), 1'000, 5'000),
         {},
         "Paused",
         "5 KB of 1 KB",
         "",
         1.0},
        {"no size known",
         fileJob(transferring, std::nullopt),
         activity(30),
         "Downloading 3 of 9 files",
         "",
         "2.5 MB/s",
         {}},
        {"completed",
         fileJob(TransferState::completed(URL::fileURL("/home/u/Downloads/a.zip"))),
         activity(5),
         "Completed",
         "1 MB",
         "",
         {}},
        {"countdown",
         fileJob(TransferState::waitingToRetry(now.addingSeconds(0.2), RetryReason::stalled)),
         {},
         "Connection lost \u00B7 retry in 1s",
         "250 KB of 1 MB",
         "",
         0.25},
        {"credentials",
         fileJob(TransferState::waitingToRetry(now.addingSeconds(12), RetryReason::credentialsUnavailable)),
         {},
         "Waiting for credentials \u00B7 retry in 12s",
         "250 KB of 1 MB",
         "",
         0.25},
        {"server's session limit",
         fileJob(TransferState::waitingToRetry(now.addingSeconds(5), RetryReason::serverUnavailable)),
         {},
         "Too many connections open on the server \u00B7 retry in 5s",
         "250 KB of 1 MB",
         "",
         0.25},
        {"retry due",
         fileJob(TransferState::waitingToRetry(now, RetryReason::connectionLost)),
         {},
         "Reconnecting\u2026",
         "250 KB of 1 MB",
         "",
         0.25},
        {"refused",
         fileJob(TransferState::needsAttention(TransferIssue::credentialsRejected)),
         {},
         "Authentication failed \u00B7 check connection credentials",
         "250 KB of 1 MB",
         "",
         0.25},
        {"other issue",
         fileJob(TransferState::needsAttention(TransferIssue::diskFull)),
         {},
         "Needs attention",
         "250 KB of 1 MB",
         "",
         0.25},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        const TransferRowContent row = transferRowContent(each.job, each.activity ? &*each.activity : nullptr,
                                                          std::nullopt, now, "/home/u");
        EXPECT_EQ(row.status, QString::fromUtf8(each.status));
        EXPECT_EQ(row.bytes, QString::fromUtf8(each.bytes));
        EXPECT_EQ(row.rate, QString::fromUtf8(each.rate));
        EXPECT_EQ(row.progress, each.progress);
        EXPECT_EQ(row.folderText, "~/Downloads");
    }
}

TEST_F(TransferRow, OffersTheButtonsThatFitTheState) {
    using Button = TransferRowContent::StateButton;
    using Note = TransferRowContent::NoteButton;
    struct Case {
        TransferState state;
        Button button;
        std::vector<Note> notes;
    };
    const Case cases[] = {
        {TransferState::transferring(UUID::random()), Button::pause, {}},
        {TransferState::queued(), Button::pause, {}},
        {TransferState::waitingToRetry(now, RetryReason::stalled), Button::resume, {}},
        {TransferState::pausing(UUID::random()), Button::spinner, {}},
        {TransferState::removing(UUID::random()), Button::spinner, {}},
        {TransferState::paused(), Button::resume, {}},
        {TransferState::completed(URL::fileURL("/d/a")), Button::reveal, {}},
        {TransferState::needsAttention(TransferIssue::interruptedRemoval),
         Button::none,
         {Note::locateFolder}},
        {TransferState::needsAttention(TransferIssue::destinationUnavailable),
         Button::resume,
         {Note::openConnection, Note::restart, Note::locateFolder}},
        {TransferState::needsAttention(TransferIssue::credentialsRejected),
         Button::resume,
         {Note::openConnection, Note::restart}},
        // A name no request can carry fails every attempt the same way: nothing offers one.
        {TransferState::needsAttention(TransferIssue::unrequestableName),
         Button::none,
         {Note::openConnection}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(std::string(TransferState::caseName(each.state.stateCase())));
        const TransferRowContent row =
            transferRowContent(fileJob(each.state), nullptr, std::nullopt, now, {});
        EXPECT_EQ(row.stateButton, each.button);
        EXPECT_EQ(row.noteButtons, each.notes);
    }
}

TEST_F(TransferRow, ControlsRunTheirActionsOnTheirOwnJob) {
    RowFixture fixture;
    const UUID a = fixture.queue.instance("A");
    fixture.queue.job("running", a, TransferState::transferring(UUID::random()));
    fixture.queue.job("done", a, TransferState::completed(URL::fileURL("/downloads/done (1).zip")));
    fixture.queue.job("lost folder", a, TransferState::needsAttention(TransferIssue::destinationUnavailable));
    fixture.open(a);
    fixture.click("running", "transfer-pause");
    fixture.click("running", "transfer-remove");
    fixture.click("lost folder", "transfer-resume");
    fixture.click("lost folder", "transfer-locate-folder");
    fixture.click("lost folder", "transfer-open-connection");
    fixture.click("done", "transfer-reveal");
    fixture.click("done", "transfer-folder");
    ASSERT_TRUE(waitUntil([&] { return fixture.fileManager->opened.size() == 1; }));
    EXPECT_EQ(fixture.actions->calls(),
              (Strings{"pause running", "remove running", "resume lost folder", "locate lost folder"}));
    EXPECT_EQ(fixture.actions->lastWindow, fixture.pane->window());
    EXPECT_EQ(fixture.openedWindows, std::vector<UUID>{a});
    EXPECT_EQ(fixture.fileManager->shown, Strings{"file:///downloads/done%20(1).zip"});
    // The folder no longer exists: its stored path opens, as the desktop can still say so.
    EXPECT_EQ(fixture.fileManager->opened, Strings{"file:///downloads/"});
}

// A download that started again beside an earlier partial item it could not prove its own says so, naming
// the item, in every state from then on: alone while it runs or waits, after the completion's own detail once
// it is done, after the issue's detail when it needs attention. The row grows to hold it.
TEST_F(TransferRow, SaysWhichEarlierItemTheDownloadStartedBeside) {
    const std::string note =
        "The earlier item \u201Ca.zip.partial\u201D is still in the download folder: it could "
        "not be proven this download's own, so the download started again beside it.";
    const URL published = URL::fileURL("/home/u/Downloads/a.zip", false);
    struct Case {
        const char* what;
        TransferState state;
        std::optional<std::string> statusDetail;
        std::string detail;
        bool selectable;
    };
    const Case cases[] = {
        {"transferring", TransferState::transferring(UUID::random()), std::nullopt, note, false},
        {"queued", TransferState::queued(), std::nullopt, note, false},
        {"completed", TransferState::completed(published), "Skipped 1 symbolic link.",
         "Skipped 1 symbolic link. " + note, false},
        {"needs attention", TransferState::needsAttention(TransferIssue::localIO), "Input/output error",
         "Input/output error " + note, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TransferJob job = fileJob(c.state);
        job.statusDetail = c.statusDetail;
        const TransferRowShape without = transferRowShape(job, false);
        job.besideItem = "a.zip.partial";
        const TransferRowContent row = transferRowContent(job, nullptr, std::nullopt, now, "/home/u");
        EXPECT_EQ(row.detail.toStdString(), c.detail);
        EXPECT_EQ(row.detailSelectable, c.selectable);
        const TransferRowShape shape = transferRowShape(job, false);
        ASSERT_TRUE(shape.detail);
        EXPECT_EQ(*shape.detail, c.detail);
        EXPECT_NE(shape.detail, without.detail);
    }

    // Started beside it because its bytes changed: the row names the change of the partial download, not
    // of the server's file.
    TransferJob changed = fileJob(TransferState::completed(URL::fileURL("/home/u/a.zip")));
    changed.besideItem = "a.zip.partial";
    changed.besideItemChanged = true;
    EXPECT_EQ(transferRowContent(changed, nullptr, std::nullopt, now, "/home/u").detail.toStdString(),
              "The partial download \u201Ca.zip.partial\u201D changed in the download folder: its bytes are "
              "no longer those that were downloaded, so the download started again beside it and left it as "
              "it is.");

    RowFixture fixture;
    const UUID a = fixture.queue.instance("A");
    TransferJob& running = fixture.queue.job("a.zip", a, TransferState::transferring(UUID::random()));
    running.besideItem = "a.zip.partial";
    fixture.open(a, {520, 400});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(fixture.pane.get()));
    fixture.pane->grab().save(QDir::current().filePath("transfer-row-started-beside.png"));
}

// A removal cut short by a quit, whose retry at the next start had to leave the partial item, keeps its row:
// it says what was left and where, offers no other folder (the folder is there), and tells how the row goes.
TEST_F(TransferRow, AnInterruptedRemovalSaysWhichItemItLeft) {
    // Owed while the folder is away: an earlier item that the download started beside is no item left by
    // the removal.
    TransferJob job = fileJob(TransferState::needsAttention(TransferIssue::interruptedRemoval));
    job.statusDetail = "No such file or directory";
    job.besideItem = "thousand.partial";
    const TransferRowContent owed = transferRowContent(job, nullptr, std::nullopt, now, "/home/u");
    EXPECT_EQ(owed.status, "Could not delete the partial data \u00B7 removing once its folder is available");
    EXPECT_EQ(owed.noteButtons,
              std::vector<TransferRowContent::NoteButton>{TransferRowContent::NoteButton::locateFolder});
    EXPECT_EQ(
        owed.detail.toStdString(),
        "No such file or directory The earlier item \u201Cthousand.partial\u201D is still in the download "
        "folder: it could not be proven this download's own, so the download started again beside it.");

    job.statusDetail.reset();
    job.besideItem.reset();
    job.leftItem = "thousand (2).partial";
    const TransferRowContent row = transferRowContent(job, nullptr, std::nullopt, now, "/home/u");
    EXPECT_EQ(row.status, "Could not delete the partial data \u00B7 left for you to delete");
    EXPECT_EQ(row.detail.toStdString(),
              "\u201Cthousand (2).partial\u201D is still in the download folder: it could not be proven "
              "this download's own, so it was left for you to delete. Once it is gone, the download leaves "
              "the list.");
    EXPECT_TRUE(row.detailSelectable);
    EXPECT_TRUE(row.noteButtons.empty());
    EXPECT_EQ(transferRowShape(job, false).noteButtons, 0u);

    RowFixture fixture;
    const UUID a = fixture.queue.instance("A");
    TransferJob& left =
        fixture.queue.job("thousand", a, TransferState::needsAttention(TransferIssue::interruptedRemoval));
    left.kind = RemoteEntryKind::directory;
    left.leftItem = "thousand (2).partial";
    fixture.open(a, {520, 400});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(fixture.pane.get()));
    fixture.pane->grab().save(QDir::current().filePath("transfer-row-removal-left-item.png"));
}

TEST_F(TransferRow, ServerAndFileTextsShowLiterally) {
    RowFixture fixture;
    const UUID a = fixture.queue.instance("<u>c</u>");
    TransferJob& job =
        fixture.queue.job("<b>x</b>", a, TransferState::needsAttention(TransferIssue::sourceChanged));
    job.statusDetail = "<i>changed</i> & gone";
    job.destination.directory = URL::fileURL("/srv/<b>dl</b>", true);
    fixture.open(std::nullopt);
    const TransferListModel& list = fixture.pane->listModel();
    const TransferRowContent& row = list.content(0);
    EXPECT_EQ(row.title, "<b>x</b>");
    EXPECT_EQ(row.connectionName, QString("<u>c</u>"));
    EXPECT_EQ(list.data(list.index(0), Qt::ToolTipRole).toString(),
              Qt::convertFromPlainText("<b>x</b>", Qt::WhiteSpaceNormal));
    auto* detail = fixture.editor("<b>x</b>")->findChild<QLabel*>("transfer-detail");
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->textFormat(), Qt::PlainText);
    EXPECT_EQ(detail->text(), "<i>changed</i> & gone");
    auto* folder = fixture.editor("<b>x</b>")->findChild<QToolButton*>("transfer-folder");
    EXPECT_TRUE(folder->toolTip().contains("&lt;b&gt;dl&lt;/b&gt;")) << folder->toolTip().toStdString();
}

// A server's name cannot pass for another or break its one-line row: what would act shows written out, in the
// title, its tool tip and what assistive tools read, in the folder named after it, and in a detail that
// quotes it.
TEST_F(TransferRow, ControlCharactersInNamesShowWrittenOut) {
    const auto cases = testing::serverNamesWithControls();
    const auto quoting = [](const auto& name) {
        return "\u201C/srv/" + name + "\u201D was not downloaded.";
    };
    RowFixture fixture;
    const UUID a = fixture.queue.instance("A");
    for (const auto& c : cases) {
        TransferJob& job =
            fixture.queue.job(c.name, a, TransferState::needsAttention(TransferIssue::localIO));
        job.destination.directory = URL::fileURL("/downloads/" + c.name, true);
        job.statusDetail = quoting(c.name);
    }
    fixture.open(a);
    const TransferListModel& list = fixture.pane->listModel();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const int row = *list.row(fixture.queue.id(c.name));
        const TransferRowContent content = list.content(row);
        const QString shown = QString::fromUtf8(c.shown);
        EXPECT_EQ(content.title, shown);
        EXPECT_EQ(list.data(list.index(row), Qt::DisplayRole).toString(), shown);
        EXPECT_EQ(list.data(list.index(row), Qt::ToolTipRole).toString(),
                  Qt::convertFromPlainText(shown, Qt::WhiteSpaceNormal));
        EXPECT_TRUE(list.data(list.index(row), Qt::AccessibleTextRole).toString().startsWith(shown + ", "));
        EXPECT_TRUE(content.folderPath.startsWith("/downloads/" + shown)) << content.folderPath.toStdString();
        EXPECT_TRUE(content.folderText.startsWith("/downloads/" + shown)) << content.folderText.toStdString();
        EXPECT_EQ(content.detail, quoting(shown));
    }
    // For people to look at, in the build folder.
    fixture.pane->grab().save(QDir::current().filePath("transfer-rows-control-characters.png"));
}

// A right-to-left name reads in a row as it reads in the remote table, in a line of the list's direction:
// "<name>.txt", with the extension after the name, and not "txt.<name>". So the row of the name with ".txt"
// starts with exactly the pixels of the row of the bare name, whatever font draws them.
TEST_F(TransferRow, ARightToLeftNameReadsAsInTheRemoteTable) {
    const std::string bare = "\u0645\u0649 \u062E\u0648\u0627\u0647\u0645";
    RowFixture fixture;
    const UUID a = fixture.queue.instance("A");
    fixture.queue.job(bare + ".txt", a);
    fixture.queue.job(bare, a);
    fixture.open(a);
    TransferListView& view = fixture.pane->listView();
    ASSERT_EQ(view.layoutDirection(), Qt::LeftToRight);
    const QImage shown = view.viewport()->grab().toImage();
    const auto title = [&](const std::string& name) {
        const int row = *fixture.pane->listModel().row(fixture.queue.id(name));
        const QRect rect = view.visualRect(view.model()->index(row, 0));
        return view.rowDelegate()->layout(fixture.pane->listModel(), row, rect).title;
    };
    const QRect withExtension = title(bare + ".txt");
    const QRect alone = title(bare);
    const int nameWidth =
        QFontMetrics(view.rowDelegate()->fonts().title).horizontalAdvance(QString::fromStdString(bare));
    ASSERT_GT(nameWidth, 0);
    ASSERT_EQ(withExtension.size(), alone.size());
    ASSERT_LT(nameWidth, alone.width());
    const QImage nameFirst =
        shown.copy(withExtension.left(), withExtension.top(), nameWidth, withExtension.height());
    const QImage nameOnly = shown.copy(alone.left(), alone.top(), nameWidth, alone.height());
    EXPECT_EQ(nameFirst, nameOnly);
    // Not two blank pictures: the name is drawn there.
    const QColor background = nameOnly.pixelColor(0, 0);
    bool inked = false;
    for (int y = 0; y < nameOnly.height() && !inked; ++y) {
        for (int x = 0; x < nameOnly.width() && !inked; ++x) {
            inked = nameOnly.pixelColor(x, y) != background;
        }
    }
    EXPECT_TRUE(inked);
    shown.save(QDir::current().filePath("transfer-rows-right-to-left.png"));
}

// The list shows which row has the keyboard's focus, on a selected row as on any other, in the styles Qt
// carries: focus comes with Tab and shows; it goes to another control and the mark goes with it.
TEST_F(TransferRow, TheRowWithTheKeyboardFocusShowsIt) {
    for (const QString& style : testing::builtInStyles()) {
        SCOPED_TRACE(style.toStdString());
        testing::ApplicationStyle applied(style);
        RowFixture fixture;
        const UUID a = fixture.queue.instance("A");
        fixture.queue.job("J0", a);
        fixture.queue.job("J1", a);
        fixture.open(a, {520, 400});
        ASSERT_TRUE(QTest::qWaitForWindowExposed(fixture.pane.get()));
        TransferListView& view = fixture.pane->listView();
        auto* elsewhere = fixture.pane->findChild<QComboBox*>(QStringLiteral("transfers-scope"));
        ASSERT_NE(elsewhere, nullptr);
        const auto rows = [&] {
            return testing::picture(*view.viewport());
        };

        elsewhere->setFocus(Qt::MouseFocusReason);
        const QImage unfocused = rows();
        view.setFocus(Qt::TabFocusReason);
        ASSERT_EQ(view.currentIndex().row(), 0);
        EXPECT_TRUE(view.selectionModel()->selectedIndexes().isEmpty());
        EXPECT_NE(rows(), unfocused) << "the current row shows the focus";
        fixture.pane->grab().save(QDir::current().filePath("transfer-list-focus-" + style + ".png"));

        view.selectionModel()->select(view.model()->index(0, 0), QItemSelectionModel::ClearAndSelect);
        elsewhere->setFocus(Qt::MouseFocusReason);
        const QImage selected = rows();
        view.setFocus(Qt::TabFocusReason);
        EXPECT_NE(rows(), selected) << "a selected current row shows the focus too";
        fixture.pane->grab().save(QDir::current().filePath("transfer-list-focus-selected-" + style + ".png"));
        elsewhere->setFocus(Qt::MouseFocusReason);
        EXPECT_EQ(rows(), selected) << "the mark goes with the focus";
    }
}

// The contrast of two colours as a reader sees it: 1 for the same colour, 21 for black on white.
double contrastRatio(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& colour) {
        const auto linear = [](double channel) {
            return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
               0.0722 * linear(colour.blueF());
    };
    const double first = luminance(a);
    const double second = luminance(b);
    return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

// The folder button's path can be read whatever the row's state: selected or not, under the pointer (where
// the button rises on a panel) or not, in the window with the focus or in one without it, in either of the
// styles Qt carries. What is measured is the path's strongest ink against the colour most of its area
// shows, on the row as the list paints it: at least 3:1, which the styles' own selection colours give (white
// on a light button colour gives about 1.1:1).
TEST_F(TransferRow, TheFolderPathCanBeReadInEveryRowState) {
    for (const QString& style : testing::builtInStyles()) {
        SCOPED_TRACE(style.toStdString());
        testing::ApplicationStyle applied(style);
        RowFixture fixture;
        const UUID a = fixture.queue.instance("A");
        fixture.queue.job("J0", a);
        fixture.open(a, {520, 400});
        ASSERT_TRUE(QTest::qWaitForWindowExposed(fixture.pane.get()));
        QWidget elsewhere;
        elsewhere.resize(200, 100);
        elsewhere.show();
        TransferListView& view = fixture.pane->listView();
        for (const bool active : {true, false}) {
            QApplication::setActiveWindow(active ? static_cast<QWidget*>(fixture.pane.get()) : &elsewhere);
            for (const bool selected : {false, true}) {
                view.selectionModel()->select(view.model()->index(0, 0),
                                              selected ? QItemSelectionModel::ClearAndSelect
                                                       : QItemSelectionModel::Clear);
                testing::runPosted();
                auto* folder = fixture.editor("J0")->findChild<QToolButton*>("transfer-folder");
                ASSERT_NE(folder, nullptr);
                for (const bool hovered : {false, true}) {
                    const std::string state = std::string(active ? "active" : "inactive") +
                                              (selected ? "-selected" : "-unselected") +
                                              (hovered ? "-hovered" : "");
                    SCOPED_TRACE(state);
                    folder->setAttribute(Qt::WA_UnderMouse, hovered);
                    folder->update();
                    testing::runPosted();
                    const QRect area(folder->mapTo(view.viewport(), QPoint(0, 0)), folder->size());
                    const QImage shown = view.viewport()->grab(area).toImage();
                    // The path, right of the icon.
                    const int textLeft = folder->iconSize().width() + 4;
                    std::map<QRgb, int> counts;
                    for (int y = 2; y < shown.height() - 2; ++y) {
                        for (int x = textLeft; x < shown.width() - 2; ++x) {
                            ++counts[shown.pixel(x, y)];
                        }
                    }
                    ASSERT_FALSE(counts.empty());
                    const QColor background(
                        std::max_element(counts.begin(), counts.end(), [](auto& l, auto& r) {
                            return l.second < r.second;
                        })->first);
                    double strongest = 1;
                    for (const auto& [pixel, count] : counts) {
                        strongest = std::max(strongest, contrastRatio(QColor(pixel), background));
                    }
                    EXPECT_GE(strongest, 3.0) << "background " << background.name().toStdString();
                    shown.save(QDir::current().filePath(
                        QString::fromStdString("transfer-folder-" + state + "-") + style + ".png"));
                }
                folder->setAttribute(Qt::WA_UnderMouse, false);
            }
        }
    }
}

// However long the queue, only the rows on screen carry widgets.
TEST_F(TransferRow, OnlyRowsOnScreenHaveControls) {
    RowFixture fixture;
    fixture.openWithQueuedJobs(500);
    const auto controls = [&] {
        return fixture.pane->findChildren<TransferRowEditor*>().size();
    };
    const auto onScreen = fixture.pane->listView().rowsOnScreen();
    ASSERT_TRUE(onScreen);
    EXPECT_EQ(controls(), static_cast<std::size_t>(onScreen->second - onScreen->first + 1));
    EXPECT_LT(controls(), 20u);
    QScrollBar* scroll = fixture.pane->listView().verticalScrollBar();
    scroll->setValue(scroll->maximum());
    testing::runPosted();
    EXPECT_NE(fixture.editor("J499"), nullptr);
    EXPECT_EQ(fixture.editor("J0"), nullptr);
    EXPECT_LT(controls(), 20u);
}

// The keyboard and the mouse find rows of every height: arrows step a row, End and Page Up reach the end and
// a screen back with the current row in view, a click selects the job under it, a shift-click the jobs
// between.
TEST_F(TransferRow, KeysAndClicksReachTheRowsTheyPointAt) {
    RowFixture fixture;
    const UUID a = fixture.queue.instance("A");
    for (int index = 0; index < 60; ++index) {
        // Rows of two heights: queued ones, and ones that need attention with a detail and buttons.
        TransferJob& job = fixture.queue.job("J" + std::to_string(index), a);
        if (index % 3 == 0) {
            job.state = TransferState::needsAttention(TransferIssue::destinationUnavailable);
            job.statusDetail = "The download folder is no longer available.";
        }
    }
    fixture.open(a, {520, 500});
    TransferListView& view = fixture.pane->listView();
    const auto current = [&] {
        return view.currentIndex().row();
    };
    const auto inView = [&](int row) {
        const QRect rect = view.visualRect(view.model()->index(row, 0));
        return rect.top() >= 0 && rect.bottom() < view.viewport()->height();
    };
    view.setFocus();
    view.setCurrentIndex(view.model()->index(0, 0));
    QTest::keyClick(&view, Qt::Key_Down);
    EXPECT_EQ(current(), 1);
    QTest::keyClick(&view, Qt::Key_End);
    EXPECT_EQ(current(), 59);
    EXPECT_TRUE(inView(59));
    QTest::keyClick(&view, Qt::Key_PageUp);
    EXPECT_LT(current(), 59);
    EXPECT_GT(current(), 50);
    EXPECT_TRUE(inView(current()));
    QTest::keyClick(&view, Qt::Key_Home);
    EXPECT_EQ(current(), 0);
    EXPECT_EQ(view.verticalScrollBar()->value(), 0);

    // Clicks land on the row under the pointer, away from its controls.
    const auto pointAt = [&](int row) {
        const QRect rect = view.visualRect(view.model()->index(row, 0));
        return QPoint(rect.left() + 60, rect.top() + 8);
    };
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, pointAt(2));
    EXPECT_EQ(fixture.pane->selection(), std::unordered_set<UUID>{fixture.queue.id("J2")});
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::ShiftModifier, pointAt(4));
    EXPECT_EQ(
        fixture.pane->selection(),
        (std::unordered_set<UUID>{fixture.queue.id("J2"), fixture.queue.id("J3"), fixture.queue.id("J4")}));
}

// Assistive technology reads the list as a list of its rows: each named by its title and status, selected
// as the view shows it, and invisible while scrolled away.
TEST_F(TransferRow, ReadsAsAListOfItsRows) {
    RowFixture fixture;
    fixture.openWithQueuedJobs(300);
    TransferListView& view = fixture.pane->listView();
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(&view);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->role(), QAccessible::List);
    ASSERT_EQ(list->childCount(), 300);
    QAccessibleInterface* first = list->child(0);
    EXPECT_EQ(first->role(), QAccessible::ListItem);
    EXPECT_EQ(first->text(QAccessible::Name), "J0, Queued");
    EXPECT_FALSE(first->state().invisible);
    EXPECT_TRUE(list->child(299)->state().invisible);
    EXPECT_EQ(list->childAt(first->rect().center().x(), first->rect().center().y()), first);

    view.selectionModel()->select(view.model()->index(1, 0), QItemSelectionModel::ClearAndSelect);
    EXPECT_TRUE(list->child(1)->state().selected);
    EXPECT_FALSE(first->state().selected);
    view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
    EXPECT_FALSE(list->child(299)->state().invisible);
    EXPECT_TRUE(list->child(0)->state().invisible);

    // Rows that leave take their items with them.
    fixture.queue.snapshot.jobs.erase(fixture.queue.snapshot.jobs.begin());
    fixture.published.publish(fixture.queue);
    ASSERT_EQ(list->childCount(), 299);
    EXPECT_EQ(list->child(0)->text(QAccessible::Name), "J1, Queued");
}

// A row that changes shape (a queued file starts and shows its progress) grows: the rows below it move down,
// and every row's controls stay on their own row.
TEST_F(TransferRow, ControlsFollowTheirRowsWhenARowGrows) {
    RowFixture fixture;
    const UUID a = fixture.queue.instance("A");
    for (const char* name : {"first", "second", "third"}) {
        fixture.queue.job(name, a);
    }
    fixture.open(a);
    const TransferListView& view = fixture.pane->listView();
    const auto rectangle = [&](const std::string& name) {
        return view.visualRect(
            fixture.pane->listModel().index(*fixture.pane->listModel().row(fixture.queue.id(name))));
    };
    const int queuedHeight = rectangle("first").height();

    fixture.queue["first"].state = TransferState::transferring(UUID::random());
    fixture.published.publish(fixture.queue);
    testing::runPosted();

    ASSERT_GT(rectangle("first").height(), queuedHeight);
    for (const char* name : {"first", "second", "third"}) {
        ASSERT_NE(fixture.editor(name), nullptr) << name;
        EXPECT_EQ(fixture.editor(name)->geometry(), rectangle(name)) << name;
    }

    // One publication removes a row and changes another (Clear Finished while a download goes on): the
    // changed row is laid out while the list still has to place its rows again.
    fixture.queue.remove("first");
    fixture.queue["third"].state = TransferState::transferring(UUID::random());
    fixture.published.publish(fixture.queue);
    testing::runPosted();
    for (const char* name : {"second", "third"}) {
        ASSERT_NE(fixture.editor(name), nullptr) << name;
        EXPECT_EQ(fixture.editor(name)->geometry(), rectangle(name)) << name;
    }
}

// The countdown moves between publications, once a second, only while some retry lies ahead.
TEST_F(TransferRow, CountsDownToARetryBetweenPublications) {
    RowFixture fixture;
    fixture.published.fakes.clock->setNow(now);
    const UUID a = fixture.queue.instance("A");
    fixture.queue.job("waiting", a,
                      TransferState::waitingToRetry(now.addingSeconds(2.5), RetryReason::stalled));
    fixture.open(a);
    TransferListModel& list = fixture.pane->listModel();
    EXPECT_EQ(list.content(0).status, "Connection lost \u00B7 retry in 3s");
    EXPECT_TRUE(list.countsDown());
    fixture.published.fakes.clock->setNow(now.addingSeconds(1));
    ASSERT_TRUE(waitUntil([&] { return list.content(0).status.endsWith("retry in 2s"); }));
    fixture.published.fakes.clock->setNow(now.addingSeconds(3));
    ASSERT_TRUE(waitUntil([&] { return list.content(0).status == "Reconnecting\u2026"; }));
    EXPECT_FALSE(list.countsDown());
}

} // namespace
} // namespace quillmere
