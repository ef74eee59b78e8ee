/*
 * Drives a transfer list through publications of a test queue and checks what it then holds and
 * which model signals it sent. Jobs are edited in the queue, and the list learns of an edit only
 * when the queue is published, so each expectation comes after a publish. Signal spies are
 * attached once the list is built, so they count updates and not the first fill. One test works
 * through a whole pane with selection and view geometry; the others use the model alone.
 */
#include "QuillmereUI/Transfers/QueuePane.h"
#include "QuillmereUI/Transfers/TransferListModel.h"
#include "QuillmereUI/Transfers/TransferListView.h"
#include "QuillmereUI/Transfers/TransferRowDelegate.h"
#include "TransferTestQueue.h"

#include <QAbstractItemModelTester>
#include <QItemSelectionModel>
#include <QMimeData>
#include <QScrollBar>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <random>
#include <set>

namespace quillmere {
namespace {

using testing::PublishedModel;
using testing::RecordingTransferActions;
using testing::TestQueue;

// Walks the list through its own row count, so the result shows how many rows really answer with a
// job.
std::vector<UUID> rowIDs(const TransferListModel& list) {
    std::vector<UUID> ids;
    for (int row = 0; row < list.rowCount(); ++row) {
        ids.push_back(list.job(row).id);
    }
    return ids;
}

// What the list must show: the queue's jobs of the instance (or all), in queue order, as published.
std::vector<TransferJob> expectedRows(const QuillmereModel& model, const std::optional<UUID>& instance,
                                      bool showAll) {
    std::vector<TransferJob> jobs;
    for (const TransferJob& job : model.transfers().jobs) {
        // Without an instance each job passes; with one, the other connections' jobs pass only
        // while showAll is on.
        if (!instance || showAll || job.connectionInstanceID == *instance) {
            jobs.push_back(job);
        }
    }
    return jobs;
}

// Random publications as the refresh loop makes them: jobs come and go, move, change state and progress,
// activity appears and ends, now and then many at once, and the scope widens and narrows. The list follows
// each by key, the models' contracts hold throughout, no reset happens, and the user's selection stays on
// its jobs whenever they are listed.
TEST(TransferListModel, FollowsRandomPublicationsByKey) {
    PublishedModel published;
    TestQueue queue;
    const UUID a = queue.instance("A");
    const UUID b = queue.instance("B");
    const UUID c = queue.instance("C");
    const UUID instances[] = {a, b, c};
    int made = 0;
    // The counter outlives this loop: later jobs go on from J40, so a name is never used twice and
    // an erased job never comes back. Of the first 40 jobs, 14 belong to a (J0, J3 … J39).
    for (; made < 40; ++made) {
        queue.job("J" + std::to_string(made), instances[made % 3]);
    }
    published.publish(queue);

    auto actions = std::make_shared<RecordingTransferActions>(queue);
    QueuePane pane(published.model, a, {actions, nullptr, {}});
    pane.resize(500, 900);
    pane.show();
    TransferListModel& list = pane.listModel();
    // The tester checks the model's contract at each signal, and Fatal ends the run at the first
    // breach, so a wrong begin/end pair shows up in the round that caused it.
    QAbstractItemModelTester tester(&list, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy resets(&list, &QAbstractItemModel::modelReset);
    QSignalSpy layouts(&list, &QAbstractItemModel::layoutChanged);
    QSignalSpy moves(&list, &QAbstractItemModel::rowsMoved);

    // The user selects every third listed row.
    QItemSelection chosen;
    // With a's 14 jobs listed this selects rows 0, 3, 6, 9 and 12.
    for (int row = 0; row < list.rowCount(); row += 3) {
        chosen.select(list.index(row), list.index(row));
    }
    pane.listView().selectionModel()->select(chosen, QItemSelectionModel::ClearAndSelect);
    // This is a copy of job identifiers, not rows, and stays fixed for the whole run as the
    // reference for each round's selection checks.
    const std::unordered_set<UUID> selected = pane.selection();
    ASSERT_FALSE(selected.empty());

    // The fixed seed makes a failing round repeatable with the same standard library.
    std::mt19937 random(27);
    const auto chance = [&](int percent) {
        return std::uniform_int_distribution<int>(0, 99)(random) < percent;
    };
    // The size must be at least 1, since 0 - 1 would wrap to a huge upper bound. The callers keep
    // to this because jobs are erased only while more than five remain.
    const auto pick = [&](std::size_t size) {
        return std::uniform_int_distribution<std::size_t>(0, size - 1)(random);
    };
    bool showAll = false;
    for (int round = 0; round < 2000; ++round) {
        auto& jobs = queue.snapshot.jobs;
        // A burst of 40 changes is meant to touch many rows in one publication; the layout count
        // checked at the end depends on such rounds.
        const int changes = chance(5) ? 40 : 3;
        for (int change = 0; change < changes; ++change) {
            if (chance(25) && jobs.size() > 5) {
                jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(pick(jobs.size())));
            }
            if (chance(25)) {
                // The queue adds a new job at its end. It is copied first, then dropped from the
                // end and put back at a random place; popping before the copy would lose it.
                TransferJob job = queue.job("J" + std::to_string(made++), instances[pick(3)]);
                jobs.pop_back();
                jobs.insert(jobs.begin() + static_cast<std::ptrdiff_t>(pick(jobs.size() + 1)),
                            std::move(job));
            }
            if (chance(25) && jobs.size() > 1) {
                const std::size_t from = pick(jobs.size());
                TransferJob moved = jobs[from];
                jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(from));
                // The size is read after the erase, and the extra 1 lets the job land at the very
                // end. It may also land where it was, which is no change.
                jobs.insert(jobs.begin() + static_cast<std::ptrdiff_t>(pick(jobs.size() + 1)),
                            std::move(moved));
            }
            if (chance(50)) {
                TransferJob& job = jobs[pick(jobs.size())];
                // Progress and state change together, so a row may need both new content and a new
                // height.
                job.durableByteCount += 1000;
                job.state =
                    chance(50) ? TransferState::paused() : TransferState::transferring(UUID::random());
            }
        }
        published.publish(queue);
        if (chance(30)) {
            std::unordered_map<UUID, TransferActivity> activity;
            for (int entry = 0; entry < 3; ++entry) {
                // The same job can be picked more than once, so the map holds between one and
                // three entries.
                activity[jobs[pick(jobs.size())].id] = TransferActivity{"Downloading", 1000.0 * round, 5.0};
            }
            published.publishActivity(std::move(activity));
        }
        if (chance(3)) {
            showAll = !showAll;
            pane.listModel().setShowAll(showAll);
        }

        const std::vector<TransferJob> expected = expectedRows(published.model, a, showAll);
        // The sizes are compared first and stop the test if they differ, which keeps the indexing
        // into the expected rows below within bounds.
        ASSERT_EQ(list.rowCount(), static_cast<int>(expected.size())) << "round " << round;
        for (int row = 0; row < list.rowCount(); ++row) {
            ASSERT_EQ(list.job(row), expected[static_cast<std::size_t>(row)]) << "round " << round;
            const auto& activity = published.model.activity();
            const auto found = activity.find(list.job(row).id);
            ASSERT_EQ(list.activity(row) != nullptr, found != activity.end()) << "round " << round;
        }
        std::set<int> shouldBeSelected;
        for (const UUID& id : selected) {
            // A selected job that has left or is out of scope has no row, so it is left out of the
            // rows expected to be highlighted.
            if (const auto row = list.row(id)) {
                shouldBeSelected.insert(*row);
            }
        }
        std::set<int> isSelected;
        for (const QModelIndex& index : pane.listView().selectionModel()->selectedRows()) {
            isSelected.insert(index.row());
        }
        ASSERT_EQ(isSelected, shouldBeSelected) << "round " << round;
        // The pane must still name the whole original selection, even the jobs that have no row
        // now. That is how a job hidden by the scope is selected again when the scope widens.
        ASSERT_EQ(pane.selection(), selected) << "round " << round;
        // The view's rows lie one under the other, each as tall as its job's state makes it.
        const TransferListView& view = pane.listView();
        // Visual rectangles are relative to the viewport, so a list scrolled down by 120 has its
        // first row's top at -120.
        int top = -view.verticalScrollBar()->value();
        for (int row = 0; row < list.rowCount(); ++row) {
            const QRect rect = view.visualRect(list.index(row));
            ASSERT_EQ(rect.top(), top) << "round " << round << ", row " << row;
            ASSERT_EQ(rect.height(), view.rowDelegate()->height(list, row, view.viewport()->width()))
                << "round " << round << ", row " << row;
            top += rect.height();
        }
    }
    EXPECT_EQ(resets.count(), 0);
    EXPECT_GT(layouts.count(), 0) << "the random run never changed many rows at once";
    EXPECT_GT(moves.count(), 0) << "the random run never moved a row on its own";
}

// Jobs leaving (Clear Finished removes one per publication, a refresh may drop several) are row removals
// and nothing else, in runs, whether the rows leave alone, together or at the ends; afterwards every job is
// found at its row, and the row counts follow. More runs than the list reports one by one are one layout
// change.
TEST(TransferListModel, RowsThatLeaveAreRemovedInRuns) {
    // The counts are signals expected from a single publication, not numbers of rows: 3, 4, 5, 9
    // and 17 form the runs 3-5, 9 and 17, hence three removals.
    struct Case {
        std::vector<int> leaving;
        int removals;
        int layouts;
    };
    std::vector<Case> cases = {
        {{0}, 1, 0},
        {{39}, 1, 0},
        {{3, 4, 5, 9, 17}, 3, 0},
        {{0, 1, 38, 39}, 2, 0},
    };
    // Every other row: more runs than are reported one by one.
    std::vector<int> everyOther;
    // Indices 0, 2 … 38 make 20 separate runs of one row each.
    for (int index = 0; index < 40; index += 2) {
        everyOther.push_back(index);
    }
    cases.push_back({everyOther, 0, 1});
    for (const Case& test : cases) {
        PublishedModel published;
        TestQueue queue;
        const UUID a = queue.instance("A");
        // Even-numbered jobs are completed, 20 in all, so the completed count differs by case:
        // dropping 3, 4, 5, 9 and 17 takes only J4 from it and leaves 19, while dropping every
        // other job leaves 0.
        for (int index = 0; index < 40; ++index) {
            queue.job("J" + std::to_string(index), a,
                      index % 2 == 0 ? TransferState::completed(URL::fileURL("/downloads/J", false))
                                     : TransferState());
        }
        published.publish(queue);
        TransferListModel list(published.model, std::nullopt);
        QAbstractItemModelTester tester(&list, QAbstractItemModelTester::FailureReportingMode::Fatal);
        QSignalSpy removals(&list, &QAbstractItemModel::rowsRemoved);
        QSignalSpy layouts(&list, &QAbstractItemModel::layoutChanged);
        QSignalSpy insertions(&list, &QAbstractItemModel::rowsInserted);
        QSignalSpy moves(&list, &QAbstractItemModel::rowsMoved);

        // All jobs leave before the one publish below. Publishing inside the loop would report
        // neighbours one at a time and break the expected run counts.
        for (const int index : test.leaving) {
            queue.remove("J" + std::to_string(index));
        }
        published.publish(queue);

        // The leading colons are needed: inside this namespace a plain testing would find
        // quillmere::testing instead of GoogleTest's.
        const std::string name = ::testing::PrintToString(test.leaving);
        EXPECT_EQ(removals.count(), test.removals) << name;
        EXPECT_EQ(layouts.count(), test.layouts) << name;
        EXPECT_EQ(insertions.count() + moves.count(), 0) << name;
        ASSERT_EQ(rowIDs(list).size(), published.model.transfers().jobs.size()) << name;
        int completed = 0;
        for (int row = 0; row < list.rowCount(); ++row) {
            const TransferJob& job = published.model.transfers().jobs[static_cast<std::size_t>(row)];
            EXPECT_EQ(list.job(row).id, job.id) << name << ", row " << row;
            // The look-up from identifier to row must shift with the removals too, or later
            // updates would reach the wrong row.
            EXPECT_EQ(list.row(job.id), row) << name << ", row " << row;
            completed += job.state.is(TransferState::Case::completed) ? 1 : 0;
        }
        for (const int index : test.leaving) {
            EXPECT_FALSE(list.row(queue.id("J" + std::to_string(index)))) << name;
        }
        EXPECT_EQ(list.completedCount(), completed) << name;
    }
}

// A row whose job did not change reports nothing, so the view repaints only what moved on.
TEST(TransferListModel, ReportsOnlyTheRowsThatChanged) {
    PublishedModel published;
    TestQueue queue;
    const UUID a = queue.instance("A");
    for (const char* name : {"A1", "A2", "A3", "A4"}) {
        queue.job(name, a);
    }
    published.publish(queue);
    TransferListModel list(published.model, std::nullopt);
    QSignalSpy changed(&list, &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(&list, &QAbstractItemModel::rowsInserted);

    queue["A3"].durableByteCount = 10;
    published.publish(queue);
    published.publishActivity({{queue.id("A2"), TransferActivity{"Downloading", 5, std::nullopt}}});
    // A2's entry is the same as in the publication before, so only A4 may be reported here.
    published.publishActivity({{queue.id("A2"), TransferActivity{"Downloading", 5, std::nullopt}},
                               {queue.id("A4"), TransferActivity{"Verifying", 0, std::nullopt}}});
    published.publishActivity({});

    std::vector<std::pair<int, int>> ranges;
    for (const auto& signal : changed) {
        ranges.emplace_back(signal[0].toModelIndex().row(), signal[1].toModelIndex().row());
    }
    // In order: A3's progress is row 2, A2's activity row 1, A4's activity row 3. Clearing the
    // activity then touches rows 1 and 3, reported as two ranges because row 2 between them did
    // not change.
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{{2, 2}, {1, 1}, {3, 3}, {1, 1}, {3, 3}}));
    EXPECT_EQ(inserted.count(), 0);
    EXPECT_EQ(list.content(1).status, "Queued") << "activity speaks only for transferring jobs";
}

// The indexes are handed over as rows 2 and 0, yet the jobs are expected back as A1, A3. The
// caller owns the returned data, hence the unique pointer. Plain text that happens to equal a
// job's name must yield no jobs.
TEST(TransferListModel, DragsCarryJobIdentifiers) {
    PublishedModel published;
    TestQueue queue;
    const UUID a = queue.instance("A");
    for (const char* name : {"A1", "A2", "A3"}) {
        queue.job(name, a);
    }
    published.publish(queue);
    TransferListModel list(published.model, a);
    const std::unique_ptr<QMimeData> data(list.mimeData({list.index(2), list.index(0)}));
    EXPECT_EQ(queue.names(TransferListModel::jobIDs(data.get())), (std::vector<std::string>{"A1", "A3"}));
    EXPECT_FALSE(list.dropMimeData(data.get(), Qt::MoveAction, 0, 0, {})) << "rows move only with the queue";
    QMimeData other;
    other.setText("A1");
    EXPECT_TRUE(TransferListModel::jobIDs(&other).empty());
}

} // namespace
} // namespace quillmere
