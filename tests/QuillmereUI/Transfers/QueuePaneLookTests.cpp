/*
 * Lays out a QueuePane holding one row for each of eleven job situations and checks the geometry
 * of the row editors' controls. A TestQueue is filled and published to the model first, then the
 * pane is built over that model with recording actions, so no engine is involved. The layout
 * checks need every row on screen, so they run in a very tall pane. The pane is then shrunk, and a
 * second one without jobs is opened, only for the pictures.
 */
#include "QuillmereCore/RemoteError.h"
#include "QuillmereUI/Transfers/QueuePane.h"
#include "QuillmereUI/Transfers/TransferListModel.h"
#include "QuillmereUI/Transfers/TransferListView.h"
#include "QuillmereUI/Transfers/TransferRowEditor.h"
#include "TransferTestQueue.h"
#include "support/ui/RunTask.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLocale>
#include <QPixmap>
#include <QStyle>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::PublishedModel;
using testing::RecordingTransferActions;
using testing::TestQueue;

// Every state a row can show, with long names, in a pane of the size a connection window gives it. The
// controls of each row sit inside their row without covering each other, and their texts fit. The pictures
// go into the build folder for people to look at.
TEST(QueuePane, RowsOfEveryStateKeepTheirControlsApart) {
    // Sizes, rates and numbers are formatted by locale and their text decides how wide controls
    // are, so the default is pinned here and set back to the system's at the end.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    PublishedModel published;
    TestQueue queue;
    const UUID a = queue.instance("Media server");
    const UUID b = queue.instance("Backup host");
    // Gives a job a known total and the bytes already stored. The first job below has 1.3 of 4.2
    // billion bytes, about 31 percent; jobs not passed through here keep no size.
    const auto sized = [](TransferJob& job, std::uint64_t size, std::uint64_t durable) {
        job.remoteVersion = RemoteFileVersion{size, std::nullopt};
        job.durableByteCount = durable;
    };
    sized(queue.job("holiday-video-2024-final-cut-4k.mov", a, TransferState::transferring(UUID::random())),
          4'200'000'000, 1'300'000'000);
    queue.job("Photos", a, TransferState::queued()).kind = RemoteEntryKind::directory;
    sized(queue.job("backup.tar.gz", b,
                    TransferState::waitingToRetry(published.fakes.clock->now().addingSeconds(40),
                                                  RetryReason::connectionLost)),
          900'000'000, 120'000'000);
    queue.job("notes.txt", a, TransferState::pausing(UUID::random()));
    sized(queue.job("disk image.iso", b, TransferState::paused()), 700'000'000, 350'000'000);
    TransferJob& moved =
        queue.job("old-archive.zip", a, TransferState::needsAttention(TransferIssue::destinationUnavailable));
    moved.statusDetail = "The download folder is no longer available. It may have been moved, renamed or "
                         "deleted, or it may be on a disk that is not connected.";
    queue.job("report.pdf", a, TransferState::needsAttention(TransferIssue::credentialsRejected));
    queue.job("stale.bin", b, TransferState::needsAttention(TransferIssue::interruptedRemoval));
    // The \a is a control character inside the file name, so this row also shows a title with an
    // unprintable character.
    queue.job("ring\a.wav", b, TransferState::needsAttention(TransferIssue::unrequestableName)).statusDetail =
        RemoteError::unrequestableName().what();
    sized(queue.job("presentation.key", a,
                    TransferState::completed(URL::fileURL("/home/u/Downloads/presentation.key"))),
          52'000'000, 52'000'000);
    queue.job("cleanup.log", a, TransferState::removing(UUID::random()));
    published.publish(queue);
    // Activity is published apart from the queue and is keyed by job ID, so the job must already
    // be in the queue for its ID to be looked up.
    published.publishActivity({{queue.id("holiday-video-2024-final-cut-4k.mov"),
                                TransferActivity{"Downloading", 24'500'000, 118}}});

    auto actions = std::make_shared<RecordingTransferActions>(queue);
    QueuePane pane(published.model, a, {actions, nullptr, {}});
    pane.resize(460, 2100);
    pane.show();
    // The pane is opened for the first connection; index 1 of the scope box lists the jobs of all
    // connections, which brings in the second one's rows.
    pane.findChild<QComboBox*>("transfers-scope")->setCurrentIndex(1);
    testing::runPosted();

    TransferListView& view = pane.listView();
    const auto onScreen = view.rowsOnScreen();
    ASSERT_TRUE(onScreen);
    // The pair holds the first and last row inclusively, hence the + 1: rows 0 to 10 are 11 rows.
    // A row off screen could not be checked below, so the test stops here if the pane is too
    // short.
    ASSERT_EQ(onScreen->second - onScreen->first + 1, pane.listModel().rowCount()) << "make the pane taller";
    for (int row = 0; row < pane.listModel().rowCount(); ++row) {
        SCOPED_TRACE(pane.listModel().content(row).title.toStdString());
        TransferRowEditor* editor = view.editor(row);
        ASSERT_NE(editor, nullptr);
        const QRect rowRect = view.visualRect(pane.listModel().index(row));
        EXPECT_EQ(editor->geometry(), rowRect);
        std::vector<QWidget*> shown;
        // Only direct children are compared, because a widget's geometry is relative to its parent
        // and deeper ones would be in other coordinates.
        for (QWidget* child : editor->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (!child->isHidden()) {
                shown.push_back(child);
            }
        }
        for (std::size_t index = 0; index < shown.size(); ++index) {
            const QRect area = shown[index]->geometry();
            EXPECT_TRUE(editor->rect().contains(area)) << shown[index]->objectName().toStdString();
            // A button narrower than its size hint would cut its text. Buttons without text and
            // the folder button are exempt from this check.
            if (auto* button = qobject_cast<QAbstractButton*>(shown[index]);
                button && !button->text().isEmpty() && button->objectName() != "transfer-folder") {
                EXPECT_GE(area.width(), button->sizeHint().width()) << button->text().toStdString();
            }
            // Starting after index compares each pair of controls once. Controls that merely touch
            // share no pixel and do not count as intersecting.
            for (std::size_t other = index + 1; other < shown.size(); ++other) {
                EXPECT_FALSE(area.intersects(shown[other]->geometry()))
                    << shown[index]->objectName().toStdString() << " covers "
                    << shown[other]->objectName().toStdString();
            }
        }
    }
    // Two separate rows are selected so that the picture shows selected rows beside unselected
    // ones.
    QItemSelection chosen(pane.listModel().index(0), pane.listModel().index(0));
    chosen.select(pane.listModel().index(5), pane.listModel().index(5));
    view.selectionModel()->select(chosen, QItemSelectionModel::ClearAndSelect);
    pane.grab().save(QDir::current().filePath("transfers-pane-every-state.png"));
    pane.resize(460, 520);
    testing::runPosted();
    pane.grab().save(QDir::current().filePath("transfers-pane-scrolled.png"));
    // A random ID matches no job in the queue, so this pane has nothing to list.
    QueuePane empty(published.model, UUID::random(), {actions, nullptr, {}});
    empty.resize(460, 400);
    empty.show();
    testing::runPosted();
    empty.grab().save(QDir::current().filePath("transfers-pane-empty.png"));
    QLocale::setDefault(QLocale::system());
}

} // namespace
} // namespace quillmere
