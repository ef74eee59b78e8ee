/*
 * Drives a QueuePane through its buttons, selection, drops and limit stepper, and compares the
 * calls it makes with expected texts such as "move A2 before A1". PaneFixture joins the parts: a
 * TestQueue is published into a model, the pane lists what the model published, and
 * RecordingTransferActions notes the calls in place of an engine. A change to the test queue
 * reaches the pane only after another publish. Tests that care about timing hold the recorded
 * calls open and release them step by step.
 */
#include "QuillmereUI/Transfers/QueuePane.h"
#include "QuillmereUI/Transfers/TransferListModel.h"
#include "QuillmereUI/Transfers/TransferListView.h"
#include "TransferTestQueue.h"
#include "support/ui/RunTask.h"

#include <QComboBox>
#include <QDir>
#include <QDropEvent>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTest>
#include <QTextLayout>
#include <QToolButton>
#include <functional>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::PublishedModel;
using testing::RecordingTransferActions;
using testing::TestQueue;
using testing::waitUntil;
using Strings = std::vector<std::string>;

// A pane over a published queue with a recording engine, shown on the offscreen screen.
struct PaneFixture {
    // The order of these members matters: actions is built from queue, so queue must come first,
    // and pane comes last so that it is destroyed before the model and the actions it uses.
    PublishedModel published;
    TestQueue queue;
    std::shared_ptr<RecordingTransferActions> actions = std::make_shared<RecordingTransferActions>(queue);
    std::unique_ptr<QueuePane> pane;

    // Publishes before building the pane, so the rows exist as soon as it opens. Jobs and
    // instances must therefore be added before this call, or be published again afterwards.
    // Without an instance the pane covers all connections.
    void open(std::optional<UUID> instance) {
        published.publish(queue);
        pane =
            std::make_unique<QueuePane>(published.model, instance, QueuePane::Services{actions, nullptr, {}});
        pane->resize(520, 700);
        pane->show();
    }
    // Replaces the selection with the named jobs; an empty list just clears it. A job must be
    // listed in the current scope. If one is not, the assertion leaves only this helper, with the
    // earlier selection unchanged, and the calling test goes on.
    void select(const Strings& names) {
        QItemSelection chosen;
        for (const std::string& name : names) {
            const auto row = pane->listModel().row(queue.id(name));
            ASSERT_TRUE(row) << name << " is not listed";
            chosen.select(pane->listModel().index(*row), pane->listModel().index(*row));
        }
        pane->listView().selectionModel()->select(chosen, QItemSelectionModel::ClearAndSelect);
    }
    // Gives null when the pane has no child of this type and name, which the scope test uses to
    // show that a control is absent.
    template <typename T>
    T* find(const char* name) const {
        return pane->findChild<T*>(QString::fromLatin1(name));
    }
    // The button must exist, since the result of the search is used without a check.
    bool enabled(const char* name) const { return find<QAbstractButton>(name)->isEnabled(); }
};

TEST(QueuePane, EnablesPauseAndResumeByTheSelectedJobsStates) {
    struct Case {
        Strings selected;
        bool pause;
        bool resume;
        Strings paused;
        Strings resumed;
    };
    // A button is enabled as soon as one selected job can take the action, and the call then
    // covers only the jobs that can. With "queued" and "paused" selected both buttons are on, yet
    // pause reaches only "queued" and resume only "paused". A job waiting to retry accepts both.
    // Whether a job needing attention can be resumed depends on its issue: a changed source can,
    // an interrupted removal or an unrequestable name cannot.
    const Case cases[] = {
        {{}, false, false, {}, {}},
        {{"queued", "paused"}, true, true, {"pause queued"}, {"resume paused"}},
        {{"transferring"}, true, false, {"pause transferring"}, {}},
        {{"waiting"}, true, true, {"pause waiting"}, {"resume waiting"}},
        {{"stuck removal"}, false, false, {}, {}},
        {{"changed source", "done"}, false, true, {}, {"resume changed source"}},
        {{"unrequestable name"}, false, false, {}, {}},
        {{"unrequestable name", "changed source"}, false, true, {}, {"resume changed source"}},
        {{"pausing", "removing", "done"}, false, false, {}, {}},
    };
    PaneFixture fixture;
    const UUID a = fixture.queue.instance("A");
    fixture.queue.job("queued", a);
    fixture.queue.job("transferring", a, TransferState::transferring(UUID::random()));
    fixture.queue.job("waiting", a,
                      TransferState::waitingToRetry(Date::now().addingSeconds(30), RetryReason::stalled));
    fixture.queue.job("paused", a, TransferState::paused());
    fixture.queue.job("pausing", a, TransferState::pausing(UUID::random()));
    fixture.queue.job("removing", a, TransferState::removing(UUID::random()));
    fixture.queue.job("stuck removal", a, TransferState::needsAttention(TransferIssue::interruptedRemoval));
    fixture.queue.job("changed source", a, TransferState::needsAttention(TransferIssue::sourceChanged));
    fixture.queue.job("unrequestable name", a,
                      TransferState::needsAttention(TransferIssue::unrequestableName));
    fixture.queue.job("done", a, TransferState::completed(URL::fileURL("/downloads/done")));
    fixture.open(a);
    for (const Case& each : cases) {
        SCOPED_TRACE(::testing::PrintToString(each.selected));
        fixture.select(each.selected);
        EXPECT_EQ(fixture.enabled("transfers-pause"), each.pause);
        EXPECT_EQ(fixture.enabled("transfers-resume"), each.resume);
        fixture.actions->clear();
        // Called directly rather than by a click, so it also runs where the button is disabled;
        // the expected empty list shows that the operation filters the jobs itself.
        fixture.pane->pauseSelection();
        EXPECT_EQ(fixture.actions->calls(), each.paused);
        fixture.actions->clear();
        fixture.pane->resumeSelection();
        EXPECT_EQ(fixture.actions->calls(), each.resumed);
    }
}

// The buttons move a job among its own connection's jobs, whatever the list shows between them.
TEST(QueuePane, MovesAJobAmongItsConnectionsJobs) {
    struct Case {
        std::string selected;
        int offset;
        Strings calls; // empty: the button is disabled
    };
    // The list reads A1, B1, A2, A3. Moving A2 earlier passes over B1 and lands before A1; moving
    // A1 later passes A2 and so lands before A3. A2 moved later passes the last job of its
    // connection, which becomes a move to the end. B1 is alone in its connection and has nowhere
    // to go.
    const Case cases[] = {
        {"A2", -1, {"move A2 before A1"}},
        {"A1", 1, {"move A1 before A3"}},
        {"A2", 1, {"move A2 to the end"}},
        {"A3", 1, {}},
        {"A1", -1, {}},
        {"B1", -1, {}},
        {"B1", 1, {}},
    };
    PaneFixture fixture;
    const UUID a = fixture.queue.instance("A");
    const UUID b = fixture.queue.instance("B");
    fixture.queue.job("A1", a);
    fixture.queue.job("B1", b);
    fixture.queue.job("A2", a);
    fixture.queue.job("A3", a);
    fixture.open(a);
    // The pane was opened for A alone; index 1 lists all connections, so that B1 stands between
    // A's rows and can be selected.
    fixture.find<QComboBox>("transfers-scope")->setCurrentIndex(1);
    ASSERT_EQ(fixture.pane->listModel().rowCount(), 4);
    for (const Case& each : cases) {
        SCOPED_TRACE(each.selected + (each.offset < 0 ? " earlier" : " later"));
        fixture.select({each.selected});
        const char* button = each.offset < 0 ? "transfers-move-earlier" : "transfers-move-later";
        EXPECT_EQ(fixture.enabled(button), !each.calls.empty());
        fixture.actions->clear();
        fixture.pane->moveSelection(each.offset);
        EXPECT_EQ(fixture.actions->calls(), each.calls);
    }
    // With two jobs selected neither move button is enabled, although A2 alone could move both
    // ways.
    fixture.select({"A1", "A2"});
    EXPECT_FALSE(fixture.enabled("transfers-move-earlier") || fixture.enabled("transfers-move-later"));
}

// A drop is sent to the list's viewport as the desktop sends it, with the dragged rows' data.
void drop(QueuePane& pane, QMimeData* data, int row) {
    TransferListView& view = pane.listView();
    const int rows = view.model()->rowCount();
    const QRect last = view.visualRect(view.model()->index(rows - 1, 0));
    const QRect target = row < rows ? view.visualRect(view.model()->index(row, 0))
                                    : QRect(last.left(), last.bottom() + 10, last.width(), 10);
    // Three pixels below the top edge lies in the upper part of the row, well away from the
    // boundary with the next one.
    const QPointF position(target.left() + 20, target.top() + 3);
    // The enter event goes first, as in a real drag. Both events are sent, not posted, so the view
    // has dealt with the drop when this function returns.
    QDragEnterEvent enter(position.toPoint(), Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view.viewport(), &enter);
    QDropEvent event(position, Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view.viewport(), &event);
}

TEST(QueuePane, DraggedJobsMoveBeforeTheJobTheyAreDroppedOn) {
    struct Case {
        Strings dragged;
        int dropRow;
        Strings calls;
    };
    // Rows 0 to 3 are A1, B1, A2, A3, and row 4 is the space below them. A2 and A1 dragged in that
    // order onto A3 are moved in list order, A1 first, which leaves A1, A2, A3. When B1 is dragged
    // along with A1 onto A3, only A1 moves, because B1 belongs to another connection. A1 dropped
    // on B1 moves nothing. A job dropped on itself is still passed on as a call.
    const Case cases[] = {
        {{"A2"}, 0, {"move A2 before A1"}},
        {{"A1"}, 1, {}},
        {{"A1"}, 4, {"move A1 to the end"}},
        {{"A2", "A1"}, 3, {"move A1 before A3", "move A2 before A3"}},
        {{"B1", "A1"}, 3, {"move A1 before A3"}},
        {{"A3"}, 3, {"move A3 before A3"}},
    };
    PaneFixture fixture;
    const UUID a = fixture.queue.instance("A");
    const UUID b = fixture.queue.instance("B");
    fixture.queue.job("A1", a);
    fixture.queue.job("B1", b);
    fixture.queue.job("A2", a);
    fixture.queue.job("A3", a);
    fixture.open(std::nullopt);
    TransferListModel& list = fixture.pane->listModel();
    // Nothing is published between the cases, so each of them starts from the same four rows.
    for (const Case& each : cases) {
        SCOPED_TRACE(::testing::PrintToString(each.dragged));
        QModelIndexList rows;
        for (const std::string& name : each.dragged) {
            rows.append(list.index(*list.row(fixture.queue.id(name))));
        }
        fixture.actions->clear();
        // The model's mimeData returns a new object that belongs to the caller, so it is held here
        // until the drop is over.
        const std::unique_ptr<QMimeData> data(list.mimeData(rows));
        drop(*fixture.pane, data.get(), each.dropRow);
        EXPECT_EQ(fixture.actions->calls(), each.calls);
        EXPECT_EQ(list.rowCount(), 4) << "the view never moves rows itself";
    }
}

// The queue is published twice a second: between the start of a drag and its drop, rows may have shifted.
// The drag names its jobs, so the job dragged is the job moved, before the job under the drop at that time.
TEST(QueuePane, ADropAfterAPublicationMovesTheDraggedJob) {
    PaneFixture fixture;
    const UUID a = fixture.queue.instance("A");
    for (const char* name : {"A1", "A2", "A3", "A4"}) {
        fixture.queue.job(name, a);
    }
    fixture.open(a);
    TransferListModel& list = fixture.pane->listModel();
    // Row 2 is A3 when the drag starts. Once A1 is gone the rows are A2, A3, A4, so a drag that
    // carried row numbers would move A4 instead. The drop on row 0 now means A2.
    const std::unique_ptr<QMimeData> data(list.mimeData({list.index(2)}));
    fixture.queue.remove("A1");
    fixture.published.publish(fixture.queue);
    drop(*fixture.pane, data.get(), 0);
    EXPECT_EQ(fixture.actions->calls(), Strings{"move A3 before A2"});
}

TEST(QueuePane, ClearFinishedRemovesTheListedCompletedJobsInOrder) {
    struct Case {
        bool allConnections;
        Strings calls;
    };
    // The scope decides what is cleared: B1 is removed only while all connections are listed. The
    // calls follow the queue's order, not the connections, and the queued jobs A2 and B2 are left
    // alone.
    const Case cases[] = {
        {false, {"remove A1", "remove A3"}},
        {true, {"remove A1", "remove B1", "remove A3"}},
    };
    // Each case builds its own fixture, so the scope and the recorded calls start afresh.
    for (const Case& each : cases) {
        PaneFixture fixture;
        const UUID a = fixture.queue.instance("A");
        const UUID b = fixture.queue.instance("B");
        const auto done = [](const char* name) {
            return TransferState::completed(URL::fileURL(name));
        };
        fixture.queue.job("A1", a, done("/downloads/A1"));
        fixture.queue.job("A2", a);
        fixture.queue.job("B1", b, done("/downloads/B1"));
        fixture.queue.job("A3", a, done("/downloads/A3"));
        fixture.queue.job("B2", b);
        fixture.open(a);
        fixture.find<QComboBox>("transfers-scope")->setCurrentIndex(each.allConnections ? 1 : 0);
        ASSERT_TRUE(fixture.enabled("transfers-clear-finished"));
        QTest::mouseClick(fixture.find<QPushButton>("transfers-clear-finished"), Qt::LeftButton);
        EXPECT_EQ(fixture.actions->calls(), each.calls);
    }
    // With only a queued job there is nothing to clear, and the button is disabled.
    PaneFixture nothingDone;
    const UUID a = nothingDone.queue.instance("A");
    nothingDone.queue.job("A1", a);
    nothingDone.open(a);
    EXPECT_FALSE(nothingDone.enabled("transfers-clear-finished"));
}

// The engine shares the syncs of calls that run together: pausing, resuming and removing several jobs are
// all under way at once. Moving several rows is not, since each move's place depends on the one before.
TEST(QueuePane, OperationsOnSeveralJobsRunAtOnceExceptMoves) {
    struct Case {
        const char* name;
        std::function<void(PaneFixture&)> act;
        Strings atOnce; // the calls made before any of them ended
        Strings all;
    };
    // Only the move differs between the two lists. Both jobs are dropped on row 0, before A1: A2
    // goes first, and A4 follows once that move has ended, giving A2, A4, A1.
    const Case cases[] = {
        {"clear finished",
         [](PaneFixture& fixture) {
             QTest::mouseClick(fixture.find<QPushButton>("transfers-clear-finished"), Qt::LeftButton);
         },
         {"remove A1", "remove A3", "remove A5"},
         {"remove A1", "remove A3", "remove A5"}},
        {"pause",
         [](PaneFixture& fixture) {
             fixture.select({"A2", "A4"});
             fixture.pane->pauseSelection();
         },
         {"pause A2", "pause A4"},
         {"pause A2", "pause A4"}},
        {"resume",
         [](PaneFixture& fixture) {
             fixture.select({"A6", "A7"});
             fixture.pane->resumeSelection();
         },
         {"resume A6", "resume A7"},
         {"resume A6", "resume A7"}},
        {"move",
         [](PaneFixture& fixture) {
             fixture.pane->dropJobs({fixture.queue.id("A2"), fixture.queue.id("A4")}, 0);
         },
         {"move A2 before A1"},
         {"move A2 before A1", "move A4 before A1"}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        PaneFixture fixture;
        const UUID a = fixture.queue.instance("A");
        const auto done = [](const char* name) {
            return TransferState::completed(URL::fileURL(std::string("/downloads/") + name));
        };
        fixture.queue.job("A1", a, done("A1"));
        fixture.queue.job("A2", a);
        fixture.queue.job("A3", a, done("A3"));
        fixture.queue.job("A4", a);
        fixture.queue.job("A5", a, done("A5"));
        fixture.queue.job("A6", a, TransferState::paused());
        fixture.queue.job("A7", a, TransferState::paused());
        fixture.open(a);
        // From here a call is recorded when it is made but does not end until it is released, so
        // the calls seen right after act are the ones that did not wait for another.
        fixture.actions->hold();
        each.act(fixture);
        EXPECT_EQ(fixture.actions->calls(), each.atOnce);
        EXPECT_EQ(fixture.actions->held(), each.atOnce.size());
        // Releasing once would not do for the move: its second call is made only after the first
        // has ended, and is then held in its turn. So each poll releases again until all the calls
        // are made and none is held.
        ASSERT_TRUE(waitUntil([&] {
            fixture.actions->release();
            return fixture.actions->calls().size() == each.all.size() && fixture.actions->held() == 0;
        }));
        EXPECT_EQ(fixture.actions->calls(), each.all);
    }
}

TEST(QueuePane, ScopeListsAndCountsThisConnectionsJobsOrAll) {
    PaneFixture fixture;
    const UUID a = fixture.queue.instance("A");
    const UUID b = fixture.queue.instance("B");
    fixture.queue.job("B1", b);
    fixture.queue.job("B2", b);
    fixture.open(a);
    // The empty notice's visibility tells which of the two the pane is showing.
    const auto showing = [&] {
        return fixture.pane->findChild<QWidget*>("transfers-empty")->isVisible() ? "No Transfers" : "list";
    };
    // The queue holds two jobs, but both are B's, so a pane for A lists and counts none until the
    // scope is changed.
    EXPECT_STREQ(showing(), "No Transfers");
    EXPECT_EQ(fixture.find<QLabel>("transfers-count")->text(), "0");
    EXPECT_TRUE(fixture.find<QSpinBox>("transfers-limit")->isVisible());
    fixture.find<QComboBox>("transfers-scope")->setCurrentIndex(1);
    EXPECT_STREQ(showing(), "list");
    EXPECT_EQ(fixture.find<QLabel>("transfers-count")->text(), "2");
    EXPECT_EQ(fixture.pane->listModel().content(0).connectionName, QString("B"));

    PaneFixture all;
    all.queue.instance("A");
    all.open(std::nullopt);
    // A pane without an instance has no scope box at all, while its limit stepper exists but stays
    // hidden, as a limit belongs to one connection.
    EXPECT_EQ(all.find<QComboBox>("transfers-scope"), nullptr);
    EXPECT_FALSE(all.find<QSpinBox>("transfers-limit")->isVisible());
}

// A download the user just asked for comes into view, at the end of a list longer than the pane; jobs the
// pane does not list, and jobs already in view, leave the list where it is.
TEST(QueuePane, JustQueuedJobsScrollIntoView) {
    PaneFixture fixture;
    const UUID a = fixture.queue.instance("A");
    const UUID b = fixture.queue.instance("B");
    for (int index = 1; index <= 30; ++index) {
        fixture.queue.job("A" + std::to_string(index), a);
    }
    fixture.open(a);
    fixture.pane->resize(520, 420);
    // Lets the pending events run, so that the new height has reached the list before rows are
    // measured.
    QTest::qWait(0);
    TransferListView& view = fixture.pane->listView();
    // A row counts as on screen only if its bottom edge is also above the viewport's end; one cut
    // off at the bottom does not. An unlisted job gives false.
    const auto onScreen = [&](const std::string& name) {
        const auto rows = view.rowsOnScreen();
        const auto row = fixture.pane->listModel().row(fixture.queue.id(name));
        return rows && row && *row >= rows->first && *row <= rows->second &&
               view.visualRect(fixture.pane->listModel().index(*row)).bottom() < view.viewport()->height();
    };
    ASSERT_TRUE(onScreen("A1"));
    ASSERT_FALSE(onScreen("A30"));

    fixture.queue.job("B1", b);
    fixture.published.publish(fixture.queue);
    // The signal is emitted by hand in place of a real enqueue. The publish has to come first,
    // because the pane can only scroll to a job that its list already holds.
    Q_EMIT fixture.published.model.jobsQueued({fixture.queue.id("B1")});
    EXPECT_TRUE(onScreen("A1")) << "another connection's job, not listed here";

    fixture.queue.job("A31", a);
    fixture.queue.job("A32", a);
    fixture.published.publish(fixture.queue);
    Q_EMIT fixture.published.model.jobsQueued({fixture.queue.id("A31"), fixture.queue.id("A32")});
    // Both new jobs must fit in view together, not just the first or the last of them.
    EXPECT_TRUE(onScreen("A31"));
    EXPECT_TRUE(onScreen("A32"));
    EXPECT_FALSE(onScreen("A1"));

    // The scroll position is compared exactly, so even a small shift for a row that is already
    // visible would show.
    const int scrolled = view.verticalScrollBar()->value();
    Q_EMIT fixture.published.model.jobsQueued({fixture.queue.id("A32")});
    EXPECT_EQ(view.verticalScrollBar()->value(), scrolled) << "already in view";
}

// The count is of the windows open, whatever instances the queue still lists.
TEST(QueuePane, CountsConnectionWindowsWhereThereIsNoStepper) {
    struct Case {
        int windows;
        const char* text;
    };
    // Three instances are published in each case while zero, one or two windows are claimed, so a
    // count taken from the queue would read 3. One window takes the singular.
    for (const Case each :
         {Case{0, "0 connection windows"}, Case{1, "1 connection window"}, Case{2, "2 connection windows"}}) {
        PaneFixture fixture;
        for (int index = 0; index < 3; ++index) {
            fixture.queue.instance("I" + std::to_string(index));
        }
        for (int index = 0; index < each.windows; ++index) {
            fixture.published.model.claimWindow(UUID::random());
        }
        // A connection window whose instance is not published yet shows the count too.
        fixture.open(UUID::random());
        EXPECT_EQ(fixture.find<QLabel>("transfers-window-count")->text(), each.text);
        // No published instance has the pane's ID, so there is no limit to step and the count is
        // shown instead.
        EXPECT_FALSE(fixture.find<QSpinBox>("transfers-limit")->isVisible());
    }
}

// The engine publishes the new limit after each successful change, as the model's refresh does.
void publishLimits(PaneFixture& fixture) {
    fixture.actions->afterCall = [&fixture](const std::string& call) {
        if (call.starts_with("limit ")) {
            fixture.queue.snapshot.instances.front().maximumConcurrentTransfers = std::stoi(call.substr(6));
            fixture.published.publish(fixture.queue);
        }
    };
}

TEST(QueuePane, QuickStepsMakeOneLimitChange) {
    PaneFixture fixture;
    const UUID a = fixture.queue.instance("A", 3);
    fixture.open(a);
    publishLimits(fixture);
    auto* limit = fixture.find<QSpinBox>("transfers-limit");
    ASSERT_EQ(limit->value(), 3);
    // The stepper must show each value at once, although nothing has been sent or published yet.
    std::vector<int> shown;
    for (int step = 0; step < 3; ++step) {
        limit->stepUp();
        shown.push_back(limit->value());
    }
    EXPECT_EQ(shown, (std::vector<int>{4, 5, 6}));
    EXPECT_TRUE(fixture.actions->calls().empty()) << "nothing before the stepper rests";
    ASSERT_TRUE(waitUntil([&] { return !fixture.actions->calls().empty(); }));
    // The call is recorded before its end has been handled, so the posted work must run before the
    // pending value is expected to be gone.
    testing::runPosted();
    EXPECT_EQ(fixture.actions->calls(), Strings{"limit 6 of A"});
    EXPECT_EQ(limit->value(), 6);
    EXPECT_FALSE(fixture.pane->pendingLimit());
}

// A step taken while the previous change is still on its way is not lost when that change ends.
TEST(QueuePane, AStepDuringAChangeIsAppliedAfterIt) {
    PaneFixture fixture;
    const UUID a = fixture.queue.instance("A", 3);
    fixture.open(a);
    publishLimits(fixture);
    // Keeps the change to 4 under way, so that the next step falls in the middle of it.
    fixture.actions->hold();
    auto* limit = fixture.find<QSpinBox>("transfers-limit");
    limit->stepUp();
    ASSERT_TRUE(waitUntil([&] { return fixture.actions->held() == 1; }));
    limit->stepUp();
    // Waits past the stepper's delay, so the step to 5 has come to rest while the call for 4 is
    // still held.
    QTest::qWait(QueuePane::limitDelay.count() + 100);
    EXPECT_EQ(limit->value(), 5);
    // Ending the first change publishes a limit of 4. The stepper must not fall back to it, and
    // the call for 5 must follow.
    ASSERT_TRUE(fixture.actions->release());
    ASSERT_TRUE(waitUntil([&] { return fixture.actions->held() == 1; }));
    EXPECT_EQ(limit->value(), 5) << "the newer value stays pending";
    ASSERT_TRUE(fixture.actions->release());
    ASSERT_TRUE(waitUntil([&] { return !fixture.pane->pendingLimit(); }));
    EXPECT_EQ(fixture.actions->calls(), (Strings{"limit 4 of A", "limit 5 of A"}));
    EXPECT_EQ(limit->value(), 5);
}

TEST(QueuePane, RestartWaitsForConfirmation) {
    PaneFixture fixture;
    const UUID a = fixture.queue.instance("A");
    fixture.queue.job("A1", a, TransferState::needsAttention(TransferIssue::sourceChanged));
    fixture.open(a);
    for (const char* answer : {"transfers-restart-cancel", "transfers-restart-confirm"}) {
        SCOPED_TRACE(answer);
        fixture.actions->clear();
        // Triggering the row only opens the question. The pane remembers that a restart is being
        // asked about until either button is clicked, and the second round then asks anew.
        fixture.pane->rowTriggered(fixture.queue.id("A1"), TransferRowAction::restart);
        ASSERT_TRUE(fixture.pane->restarting());
        auto* alert = fixture.pane->findChild<QMessageBox*>("transfers-restart-alert");
        ASSERT_TRUE(alert != nullptr && alert->isVisible());
        EXPECT_EQ(alert->text(), "Restart Download?");
        QTest::mouseClick(alert->findChild<QPushButton*>(answer), Qt::LeftButton);
        EXPECT_FALSE(fixture.pane->restarting());
    }
    EXPECT_EQ(fixture.actions->calls(), Strings{"restart A1"});
}

// The question is one line and the explanation under it a short paragraph: the box is as wide as its texts
// need, not as narrow as its title and two short buttons would make it.
TEST(QueuePane, TheRestartQuestionIsSizedToItsText) {
    PaneFixture fixture;
    const UUID a = fixture.queue.instance("A");
    fixture.queue.job("A1", a, TransferState::needsAttention(TransferIssue::sourceChanged));
    fixture.open(a);
    fixture.pane->rowTriggered(fixture.queue.id("A1"), TransferRowAction::restart);
    auto* alert = fixture.pane->findChild<QMessageBox*>("transfers-restart-alert");
    ASSERT_TRUE(alert != nullptr && alert->isVisible());
    // The box gets its final size when it is shown, so the labels are measured only after that.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(alert));
    // The lines a label shows its text in at its width, as it breaks them.
    const auto lines = [](const QLabel* label) {
        QTextLayout layout(label->text(), label->font());
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        int count = 0;
        layout.beginLayout();
        // Each line must be given its width before the next is created, since the width decides
        // how much text it takes. Once the text is used up, createLine returns an invalid line and
        // the count is complete.
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(label->contentsRect().width());
            ++count;
        }
        layout.endLayout();
        return count;
    };
    // These are the object names Qt itself gives to the labels inside a QMessageBox, so the
    // assertions below catch a Qt that names them differently.
    const auto* question = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    const auto* explanation = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_NE(question, nullptr);
    ASSERT_NE(explanation, nullptr);
    EXPECT_EQ(question->text(), "Restart Download?");
    EXPECT_EQ(explanation->text(), "This discards this transfer's partial data and downloads the current "
                                   "remote version. Completed downloads are kept.");
    EXPECT_LE(question->sizeHint().height(), question->height());
    EXPECT_LE(lines(question), 1) << "the question is on one line";
    // Some 115 characters: in two or three lines, not six of twenty characters.
    EXPECT_LE(lines(explanation), 3);
    // The height needed at the label's actual width is compared, because wrapped text needs more
    // height the narrower it is.
    EXPECT_GE(explanation->height(), explanation->heightForWidth(explanation->width())) << "every line shows";
    // The label's corner is mapped into the alert's coordinates first, as its own geometry is
    // relative to its direct parent.
    EXPECT_TRUE(alert->rect().contains(QRect(explanation->mapTo(alert, QPoint(0, 0)), explanation->size())));
    alert->grab().save(QDir::current().filePath("transfers-restart-alert.png"));
    // Closes the question without confirming it, so no restart is asked for.
    alert->reject();
}

} // namespace
} // namespace quillmere
