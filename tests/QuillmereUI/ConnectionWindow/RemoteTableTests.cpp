/*
 * Drives a real RemoteTable in a shown window with synthetic mouse, key and context menu events,
 * and checks what it shows and what it signals. The fixture fills the table with five entries
 * chosen to tie, to lack a value or to sort differently by each column. Helpers turn entry names
 * into rows and rows into viewport points, so the tests name entries and not positions. One rule
 * runs through the tests: a user's edit is signalled once, while a sort, selection or listing set
 * by the program changes the rows without a signal. The window must be active first, because
 * several tests depend on keyboard focus.
 */
#include "QuillmereUI/ConnectionWindow/RemoteTable.h"
#include "QuillmereUI/Toolkit/Formatters.h"
#include "support/LogRecorder.h"
#include "support/ui/RunTask.h"
#include "support/ui/ServerNamesWithControls.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using Key = RemoteSort::Key;

RemoteEntry item(std::string name, RemoteEntryKind kind, std::optional<std::uint64_t> size,
                 std::optional<double> date, bool approximate = false) {
    // The path is built before the return statement moves from name; built afterwards it could
    // lose its last part.
    std::string path = "/srv/" + name;
    std::optional<Date> when;
    // Without a date the entry's optional stays empty, which is a different case from a date of 0.
    if (date) {
        when = Date{*date};
    }
    return RemoteEntry{std::move(name), std::move(path), kind, size, when, approximate};
}

// A window holding the table and a text field that can take the focus from it.
class RemoteTableTest : public ::testing::Test {
protected:
    // Declared first, so it exists before the two children that take it as parent. As their
    // QObject parent it also deletes them, which is why field and table are plain pointers.
    QWidget window;
    QLineEdit* field = new QLineEdit(&window);
    std::shared_ptr<testing::LogRecorder> dragLog = testing::LogRecorder::make();
    RemoteTable* table = new RemoteTable(dragLog->logger("drag"), &window);
    // The tests rely on these values and on their order. Sizes 0 and none tie in apple and b
    // folder, file2 has no date, and file2 sits at index 2, where one test erases it.
    std::vector<RemoteEntry> entries = {
        item("file10", RemoteEntryKind::file, 300, 30),
        item("b folder", RemoteEntryKind::directory, std::nullopt, 20),
        item("file2", RemoteEntryKind::file, 100, std::nullopt),
        item("link", RemoteEntryKind::symbolicLink, 7, 10),
        item("apple", RemoteEntryKind::file, 0, 40),
    };

    RemoteTableTest() {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(field);
        layout->addWidget(table);
        window.resize(700, 400);
        table->setListing(RemoteListing::make(entries));
        window.show();
        window.activateWindow();
        // An ASSERT macro contains a return with a value type that a constructor does not allow,
        // so this can only be an EXPECT: a test body still runs after a failure here.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    // Reads the model's rows from top to bottom, so the result shows the current sort order and
    // leaves out entries that have no row.
    std::vector<std::string> shownNames() const {
        std::vector<std::string> names;
        for (int row = 0; row < table->rows().rowCount(); ++row) {
            names.push_back(table->rows().entry(row).name);
        }
        return names;
    }

    std::vector<std::string> selectedNames() const {
        std::vector<std::string> names;
        for (int row = 0; row < table->rows().rowCount(); ++row) {
            // The empty braces are the invalid parent index, which stands for the top level of a
            // flat table.
            if (table->selectionModel()->isRowSelected(row, {})) {
                names.push_back(table->rows().entry(row).name);
            }
        }
        return names;
    }

    // Looks the row up afresh on each call, because any sort or new listing moves the entries. The
    // result is -1 when no row has the name.
    int rowOf(const std::string& name) const {
        for (int row = 0; row < table->rows().rowCount(); ++row) {
            if (table->rows().entry(row).name == name) {
                return row;
            }
        }
        return -1;
    }

    // Gives a point in viewport coordinates, as the mouse helpers need. Only the height is
    // centred: horizontally it is 40 pixels into the first column, so it stays in the name cell
    // however wide that column is.
    QPoint centreOfRow(int row) const {
        return QPoint(table->columnViewportPosition(0) + 40,
                      table->rowViewportPosition(row) + RemoteTable::rowHeight / 2);
    }

    void clickHeader(int column) {
        QHeaderView* header = table->horizontalHeader();
        // Events go to the header's viewport, the widget that receives the mouse in a scroll area.
        // The 20 pixels keep the click off the section's edge, where a header can take a press for
        // a resize.
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(column) + 20, header->height() / 2));
    }

    // Selects as a user would, by Ctrl+click on each row. Such a click toggles, so the selection
    // is cleared first, and a name given twice would end up unselected. The clicks count as user
    // edits, so a test that counts signals clears its spy afterwards.
    void select(const std::vector<std::string>& names) {
        table->clearSelection();
        for (const auto& name : names) {
            QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::ControlModifier,
                              centreOfRow(rowOf(name)));
        }
    }

    // What a person's double click delivers: QTest::mouseDClick alone sends no press before the double click,
    // and a view opens only the row that the double click's own press landed on.
    static void doubleClick(QWidget* widget, QPoint at, Qt::KeyboardModifiers modifiers = {}) {
        // All three steps carry the same modifiers. With Ctrl the first click adds the row to the
        // selection and does not replace it.
        QTest::mouseClick(widget, Qt::LeftButton, modifiers, at);
        QTest::mouseDClick(widget, Qt::LeftButton, modifiers, at);
        QTest::mouseRelease(widget, Qt::LeftButton, modifiers, at);
    }

    QAction* contextClick(QPoint at) {
        // The event can live on the stack because sendEvent delivers it before returning and does
        // not take ownership. It carries the position twice, in viewport and in screen
        // coordinates.
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, table->viewport()->mapToGlobal(at));
        QApplication::sendEvent(table->viewport(), &event);
        auto* menu = table->findChild<QMenu*>(QStringLiteral("remote-table-menu"));
        // The menu has to be visible as soon as sendEvent returns, so it must open without
        // blocking. EXPECT is used since ASSERT cannot return from a function with a result.
        EXPECT_TRUE(menu != nullptr && menu->isVisible());
        if (menu != nullptr) {
            // Closed before the caller triggers the action, so no popup is left open to catch
            // later events. The action is looked up under the table and outlives the closing.
            menu->close();
        }
        return table->findChild<QAction*>(QStringLiteral("remote-table-download"));
    }
};

TEST_F(RemoteTableTest, AHeaderClickWritesTheOrderOnceAndSortsByIt) {
    // The starting order is by name, ascending. Folders are mixed in with files, and digits
    // compare as numbers, so file2 comes before file10.
    EXPECT_EQ(shownNames(), (std::vector<std::string>{"apple", "b folder", "file2", "file10", "link"}));
    QSignalSpy edited(table, &RemoteTable::sortEdited);

    // A date column starts newest first; a second click turns it around.
    clickHeader(RemoteTableModel::modifiedColumn);
    // ASSERT, because reading the first signal below needs at least one in the list.
    ASSERT_EQ(edited.count(), 1);
    EXPECT_EQ(edited.at(0).at(0).value<RemoteSort>(), RemoteSort(Key::modified, false));
    // The dates run 40, 30, 20, 10, and file2, which has none, counts as oldest. Turned around,
    // the same rule puts file2 on top.
    EXPECT_EQ(shownNames(), (std::vector<std::string>{"apple", "file10", "b folder", "link", "file2"}));
    clickHeader(RemoteTableModel::modifiedColumn);
    ASSERT_EQ(edited.count(), 2);
    EXPECT_EQ(table->sort(), RemoteSort(Key::modified, true));
    EXPECT_EQ(shownNames().front(), "file2");

    // An order set from outside sorts without being written back.
    table->setSort(RemoteSort(Key::size, false));
    EXPECT_EQ(edited.count(), 2);
    // The 0-byte file and the folder without a size tie; their names break it in the same direction.
    EXPECT_EQ(shownNames(), (std::vector<std::string>{"file10", "file2", "link", "b folder", "apple"}));
    // The header arrow has to follow an order that no header click set, or it would contradict the
    // rows.
    EXPECT_EQ(table->horizontalHeader()->sortIndicatorSection(), RemoteTableModel::sizeColumn);
    EXPECT_EQ(table->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
    // A name column starts ascending.
    clickHeader(RemoteTableModel::nameColumn);
    // The direction comes from the clicked column and not from the descending size order that was
    // in force before.
    EXPECT_EQ(table->sort(), RemoteSort(Key::name, true));
}

TEST_F(RemoteTableTest, SelectedPathsFollowTheirEntriesThroughSortsAndListings) {
    QSignalSpy edited(table, &RemoteTable::selectionEdited);
    // The last path matches no row. It selects nothing, but the table has to keep it, as the check
    // on selection() after the new listing shows.
    table->setSelection({"/srv/file2", "/srv/apple", "/srv/not-here"});
    EXPECT_EQ(selectedNames(), (std::vector<std::string>{"apple", "file2"}));
    table->setSort(RemoteSort(Key::size, false));
    // The same two files in the new row order: file2 with 100 bytes now stands above apple with 0.
    EXPECT_EQ(selectedNames(), (std::vector<std::string>{"file2", "apple"}));
    clickHeader(RemoteTableModel::modifiedColumn);
    EXPECT_EQ(selectedNames().size(), 2u);

    // A new listing keeps what is still there; the binding keeps every path it holds.
    std::vector<RemoteEntry> changed = entries;
    // Index 2 is file2, one of the two selected entries, so the new listing takes a selected row
    // away.
    changed.erase(changed.begin() + 2);
    table->setListing(RemoteListing::make(changed));
    EXPECT_EQ(selectedNames(), (std::vector<std::string>{"apple"}));
    EXPECT_EQ(table->selection(), (PathSet{"/srv/file2", "/srv/apple", "/srv/not-here"}));
    // Two selection-changing sorts, a listing and a set selection have passed without one signal.
    // Writing them back would turn a vanished row into a lost path in the binding.
    EXPECT_EQ(edited.count(), 0);

    // The user's selection is written once, and is all the binding then holds.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, centreOfRow(rowOf("link")));
    // A plain click replaces everything, including the paths without a row: file2 and not-here
    // leave the binding only now.
    ASSERT_EQ(edited.count(), 1);
    EXPECT_EQ(edited.at(0).at(0).value<PathSet>(), PathSet{"/srv/link"});
    EXPECT_EQ(table->selection(), PathSet{"/srv/link"});

    // Select all replaces that selection and is written once too.
    table->setFocus();
    // Four rows change in one step, the five entries less file2, yet they must arrive as a single
    // signal with the full set.
    QTest::keyClick(table, Qt::Key_A, Qt::ControlModifier);
    ASSERT_EQ(edited.count(), 2);
    EXPECT_EQ(edited.at(1).at(0).value<PathSet>(),
              (PathSet{"/srv/apple", "/srv/b folder", "/srv/file10", "/srv/link"}));
    EXPECT_EQ(selectedNames().size(), 4u);
}

TEST_F(RemoteTableTest, HiddenEntriesLeftOutHaveNoRowsAndStayInTheBinding) {
    QSignalSpy edited(table, &RemoteTable::selectionEdited);
    std::vector<RemoteEntry> withHidden = entries;
    withHidden.insert(withHidden.begin(), item(".profile", RemoteEntryKind::file, 1, 50));
    const auto listing = RemoteListing::make(withHidden);
    // Set while the old listing is shown, which has no .profile, so that path waits in the binding
    // for a row.
    table->setSelection({"/srv/.profile", "/srv/apple"});
    // The second argument decides whether hidden entries get rows. With false, .profile is in the
    // listing but not in the table.
    table->setListing(listing, false);
    EXPECT_EQ(shownNames(), (std::vector<std::string>{"apple", "b folder", "file2", "file10", "link"}));
    EXPECT_EQ(selectedNames(), (std::vector<std::string>{"apple"}));
    EXPECT_EQ(table->selection(), (PathSet{"/srv/.profile", "/srv/apple"}));

    // The listing is the same object as before and only the flag differs, so the table must not
    // skip the update as unchanged. The waiting path now finds its row.
    table->setListing(listing, true);
    EXPECT_EQ(shownNames().front(), ".profile");
    EXPECT_EQ(selectedNames(), (std::vector<std::string>{".profile", "apple"}));
    // The date of .profile is 50, newer than apple's 40, so it is first in this order as well as
    // by name.
    table->setSort(RemoteSort(Key::modified, false));
    EXPECT_EQ(shownNames().front(), ".profile");
    EXPECT_EQ(selectedNames(), (std::vector<std::string>{".profile", "apple"}));
    EXPECT_EQ(edited.count(), 0);
}

TEST_F(RemoteTableTest, KeysOpenTheOneSelectedRowAndGoUpWhileTheTableHasTheFocus) {
    QSignalSpy opened(table, &RemoteTable::openRequested);
    QSignalSpy up(table, &RemoteTable::enclosingFolderRequested);
    // This is the view's own signal. It tells whether a key went past the table's handling to the
    // base class.
    QSignalSpy activated(table, &QAbstractItemView::activated);
    table->setFocus();
    ASSERT_TRUE(table->hasFocus());

    // One key press and the number of signals it must cause. The rows below fill the fields by
    // position, so a field's place here must match theirs.
    struct Case {
        const char* name;
        std::vector<std::string> selected;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int opens;
        int ups;
    };
    // Opening needs exactly one selected row: two or none give 0. Going up ignores the selection,
    // so its case has two rows selected on purpose.
    const Case cases[] = {
        {"Return with one row", {"file2"}, Qt::Key_Return, {}, 1, 0},
        {"keypad Enter with one row", {"file2"}, Qt::Key_Enter, Qt::KeypadModifier, 1, 0},
        {"Ctrl+Down with one row", {"apple"}, Qt::Key_Down, Qt::ControlModifier, 1, 0},
        {"Return with two rows", {"apple", "file2"}, Qt::Key_Return, {}, 0, 0},
        {"Return with none", {}, Qt::Key_Return, {}, 0, 0},
        {"Shift+Return is the table's own", {"file2"}, Qt::Key_Return, Qt::ShiftModifier, 0, 0},
        {"Ctrl+Up with any selection", {"apple", "file2"}, Qt::Key_Up, Qt::ControlModifier, 0, 1},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        select(testCase.selected);
        table->setFocus();
        // Cleared after select(), whose mouse clicks are not part of the case, so the counts below
        // belong to the key alone.
        opened.clear();
        up.clear();
        QTest::keyClick(table, testCase.key, testCase.modifiers);
        EXPECT_EQ(opened.count(), testCase.opens);
        EXPECT_EQ(up.count(), testCase.ups);
        if (testCase.opens == 1) {
            // The front is the whole selection here, as a case that expects an open lists one
            // name.
            EXPECT_EQ(opened.at(0).at(0).value<RemoteEntry>().name, testCase.selected.front());
        }
    }
    // Of all these keys only Shift+Return reached the view's own handling.
    EXPECT_EQ(activated.count(), 1);

    // With an empty folder Ctrl+Up still goes up; with the focus elsewhere the table hears none of them.
    table->setListing(RemoteListing::empty());
    // The last case of the loop left its Ctrl+Up signal in the spy.
    up.clear();
    QTest::keyClick(table, Qt::Key_Up, Qt::ControlModifier);
    EXPECT_EQ(up.count(), 1);
    // The field shares the window with the table, so a shortcut that acted for the whole window
    // would show up in the counts below.
    field->setFocus();
    opened.clear();
    up.clear();
    QTest::keyClick(field, Qt::Key_Up, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(opened.count() + up.count(), 0);
}

TEST_F(RemoteTableTest, ADoubleClickOpensTheClickedRowAndTheHeaderOpensNothing) {
    QSignalSpy opened(table, &RemoteTable::openRequested);
    select({"apple", "file2"});
    // Ctrl keeps apple and file2 selected and adds link, which makes three. A double click opens
    // its own row all the same, where Return with several rows opens nothing.
    doubleClick(table->viewport(), centreOfRow(rowOf("link")), Qt::ControlModifier);
    ASSERT_EQ(opened.count(), 1);
    EXPECT_EQ(opened.at(0).at(0).value<RemoteEntry>().path, "/srv/link");
    EXPECT_EQ(selectedNames().size(), 3u);
    QHeaderView* header = table->horizontalHeader();
    doubleClick(header->viewport(), QPoint(20, header->height() / 2));
    // A point 4 pixels above the viewport's bottom edge, under the last row. Neither this nor the
    // header may add to the one open counted so far.
    doubleClick(table->viewport(), QPoint(40, table->viewport()->height() - 4));
    EXPECT_EQ(opened.count(), 1);
}

TEST_F(RemoteTableTest, TheContextMenuDownloadsTheClickedRowOrTheSelection) {
    QSignalSpy downloads(table, &RemoteTable::downloadRequested);
    QSignalSpy edited(table, &RemoteTable::selectionEdited);
    // Gives the names in the download request with this number, counted from 0 over the whole
    // test. The request must already have been made.
    const auto names = [&](int call) {
        std::vector<std::string> found;
        for (const auto& entry : downloads.at(call).at(0).value<std::vector<RemoteEntry>>()) {
            found.push_back(entry.name);
        }
        return found;
    };

    // An unselected row is selected alone and downloaded alone; the selection binding follows.
    select({"apple", "file2"});
    // select() itself caused edits, and only the one made by the context click is to be counted.
    edited.clear();
    contextClick(centreOfRow(rowOf("link")))->trigger();
    EXPECT_EQ(names(0), std::vector<std::string>{"link"});
    EXPECT_EQ(selectedNames(), std::vector<std::string>{"link"});
    ASSERT_EQ(edited.count(), 1);
    EXPECT_EQ(edited.at(0).at(0).value<PathSet>(), PathSet{"/srv/link"});

    // A selected row downloads the whole selection, in row order.
    select({"file2", "apple"});
    contextClick(centreOfRow(rowOf("file2")))->trigger();
    EXPECT_EQ(names(1), (std::vector<std::string>{"apple", "file2"}));

    // Below the last row with nothing selected: an empty request.
    table->clearSelection();
    contextClick(QPoint(40, table->viewport()->height() - 4))->trigger();
    EXPECT_TRUE(names(2).empty());
}

TEST_F(RemoteTableTest, ADragTakesOutOnlyFilesAndFoldersAndOnlyOnX11) {
    select({"link", "file2", "b folder"});
    std::vector<std::string> dragged;
    for (const auto& entry : table->draggedEntries()) {
        dragged.push_back(entry.name);
    }
    EXPECT_EQ(dragged, (std::vector<std::string>{"b folder", "file2"})) << "no link, in row order";

    // Where a drop cannot name a folder for a file still to come, nothing is dragged out.
    EXPECT_TRUE(RemoteTable::dragsOutOn("xcb"));
    EXPECT_FALSE(RemoteTable::dragsOutOn("wayland"));
    EXPECT_FALSE(RemoteTable::dragsOutOn("offscreen"));
    // The platform decides whether the table starts with dragging on. The next checks expect it
    // off, so they hold only on a platform that the lines above name as refused.
    ASSERT_EQ(QGuiApplication::platformName(), "offscreen");
    std::vector<std::vector<std::string>> hooked;
    // The hook takes the place of the system drag, which would need a drop to finish. Each call
    // adds one inner list, so the size of hooked is the number of drags.
    table->setDragHook([&](const std::vector<RemoteEntry>& entries, QWidget* source) {
        EXPECT_EQ(source, table);
        hooked.emplace_back();
        for (const auto& entry : entries) {
            hooked.back().push_back(entry.name);
        }
        // Qt::CopyAction has the value 1, which is the operation=1 in the log line checked at the
        // end.
        return Qt::CopyAction;
    });
    // Presses on the row and moves right by one to four times the start distance, 10, 20, 30 and
    // 40 pixels if that distance is 10. A view begins a drag only once the pointer has gone far
    // enough. The release ends the press, so the next call starts a new one.
    const auto dragFrom = [&](const std::string& name) {
        const QPoint from = centreOfRow(rowOf(name));
        QTest::mousePress(table->viewport(), Qt::LeftButton, {}, from);
        for (int step = 1; step <= 4; ++step) {
            QTest::mouseMove(table->viewport(), from + QPoint(step * QApplication::startDragDistance(), 0));
        }
        QTest::mouseRelease(table->viewport(), Qt::LeftButton, {}, from);
    };
    RemoteTableModel& rows = table->rows();
    EXPECT_FALSE(rows.flags(rows.index(rowOf("file2"), 0)).testFlag(Qt::ItemIsDragEnabled));
    dragFrom("file2");
    EXPECT_TRUE(hooked.empty());
    EXPECT_TRUE(dragLog->messages(LogLevel::debug).empty());

    // On X11 the file and folder rows start a drag, which the hook carries out; the table logs it.
    rows.setDragsOut(true);
    EXPECT_TRUE(rows.flags(rows.index(rowOf("b folder"), 0)).testFlag(Qt::ItemIsDragEnabled));
    EXPECT_FALSE(rows.flags(rows.index(rowOf("link"), 0)).testFlag(Qt::ItemIsDragEnabled));
    dragFrom("link");
    EXPECT_TRUE(hooked.empty());
    // A plain press on an unselected row selects it alone, so one entry goes out. The sequence is
    // still 1, because the refused attempts before it were not counted.
    dragFrom("file2");
    EXPECT_EQ(hooked, std::vector<std::vector<std::string>>{{"file2"}});
    EXPECT_EQ(dragLog->messages(LogLevel::debug),
              std::vector<std::string>{"Remote drag started sequence=1 entries=1"});
    EXPECT_EQ(dragLog->messages(LogLevel::info),
              std::vector<std::string>{"Remote drag ended sequence=1 operation=1 accepted=true"});
}

TEST_F(RemoteTableTest, CellsShowSizesDatesAndServerTextsAsPlainText) {
    const auto date = [](double seconds) {
        // Shifts seconds from Date's own epoch to the Unix epoch and then scales to milliseconds,
        // the unit Qt expects.
        return QDateTime::fromMSecsSinceEpoch(
            static_cast<qint64>((seconds + Date::unixEpochOffset) * 1000.0));
    };
    // Each entry carries one trap: a name that looks like markup, a folder with a size of 4096
    // that must not appear, and a date that is only approximate.
    std::vector<RemoteEntry> texts = {
        item("<b>x</b>", RemoteEntryKind::file, 0, 700000000),
        item("Photos", RemoteEntryKind::directory, 4096, std::nullopt),
        item("rough", RemoteEntryKind::file, std::nullopt, 700000000, true),
    };
    table->setListing(RemoteListing::make(texts));
    RemoteTableModel& rows = table->rows();
    const auto cell = [&](const std::string& name, int column, int role) {
        return rows.data(rows.index(rowOf(name), column), role).toString();
    };
    // The expected dates are formatted with the default locale, so the test holds whatever locale
    // it runs under.
    const QLocale locale;
    EXPECT_EQ(cell("<b>x</b>", 0, Qt::DisplayRole), "<b>x</b>");
    // Qt shows a tool tip as rich text when it looks like markup, so the path has to be escaped to
    // be read literally. The cell needs no escaping.
    EXPECT_EQ(cell("<b>x</b>", 0, Qt::ToolTipRole), "<p>/srv/&lt;b&gt;x&lt;/b&gt;</p>");
    EXPECT_EQ(cell("<b>x</b>", 1, Qt::DisplayRole), byteCountFormatter().string(std::int64_t{0}));
    EXPECT_EQ(cell("<b>x</b>", 2, Qt::DisplayRole), locale.toString(date(700000000), QLocale::ShortFormat));
    EXPECT_EQ(cell("Photos", 0, Qt::AccessibleTextRole), "Photos, Folder");
    // A dash, although this folder's entry has a size. The accessible text says it in words, since
    // a dash read aloud tells nothing.
    EXPECT_EQ(cell("Photos", 1, Qt::DisplayRole), QString::fromUtf8("\u2014"));
    EXPECT_EQ(cell("Photos", 1, Qt::AccessibleTextRole), "No size");
    EXPECT_EQ(cell("Photos", 2, Qt::DisplayRole), QString::fromUtf8("\u2014"));
    EXPECT_EQ(cell("Photos", 2, Qt::AccessibleTextRole), "No date");
    EXPECT_EQ(cell("rough", 1, Qt::AccessibleTextRole), "No size");
    // An approximate date is shown as a day alone, without a time that would claim more than is
    // known.
    EXPECT_EQ(cell("rough", 2, Qt::DisplayRole),
              locale.toString(date(700000000).date(), QLocale::ShortFormat));
    // The header asks this role which way the first click on a column sorts: newest first for
    // dates, smallest first for sizes.
    EXPECT_EQ(
        rows.headerData(RemoteTableModel::modifiedColumn, Qt::Horizontal, Qt::InitialSortOrderRole).toInt(),
        Qt::DescendingOrder);
    EXPECT_EQ(rows.headerData(RemoteTableModel::sizeColumn, Qt::Horizontal, Qt::InitialSortOrderRole).toInt(),
              Qt::AscendingOrder);
    // centreOfRow() counts on this height to hit the middle of a row.
    EXPECT_EQ(table->verticalHeader()->defaultSectionSize(), RemoteTable::rowHeight);
}

// A name cannot pass for another or break its fixed-height row: what would act shows written out, in the
// cell, its tool tip and what assistive tools read. The entry, which downloads and drags use, keeps the name.
TEST_F(RemoteTableTest, ControlCharactersInServerNamesShowWrittenOut) {
    const auto cases = testing::serverNamesWithControls();
    std::vector<RemoteEntry> named;
    for (const auto& c : cases) {
        named.push_back(item(c.name, RemoteEntryKind::file, 1, 1));
    }
    table->setListing(RemoteListing::make(named));
    const RemoteTableModel& rows = table->rows();
    for (const auto& c : cases) {
        // The trace uses the written-out form, as the raw name could garble the test's output.
        SCOPED_TRACE(c.shown);
        // Found by the raw name, which already shows that the entry kept it.
        const int row = rowOf(c.name);
        ASSERT_GE(row, 0);
        const QModelIndex cell = rows.index(row, RemoteTableModel::nameColumn);
        const QString shown = QString::fromUtf8(c.shown);
        EXPECT_EQ(rows.data(cell, Qt::DisplayRole).toString(), shown);
        // The tool tip is escaped after the characters are written out, so both steps have to
        // apply to it.
        EXPECT_EQ(rows.data(cell, Qt::ToolTipRole).toString(),
                  Qt::convertFromPlainText("/srv/" + shown, Qt::WhiteSpaceNormal));
        EXPECT_EQ(rows.data(cell, Qt::AccessibleTextRole).toString(), shown + ", File");
        EXPECT_EQ(rows.entry(row).path, "/srv/" + c.name);
    }
}

TEST_F(RemoteTableTest, TheModifiedColumnGivesWayInANarrowTable) {
    // The fixture's window is 700 wide, so this goes narrower and the next step wider than that.
    // The column follows the layout, hence the waits.
    window.resize(420, 400);
    ASSERT_TRUE(testing::waitUntil([&] { return table->isColumnHidden(RemoteTableModel::modifiedColumn); }));
    window.resize(800, 400);
    ASSERT_TRUE(testing::waitUntil([&] { return !table->isColumnHidden(RemoteTableModel::modifiedColumn); }));
}

TEST_F(RemoteTableTest, ACoveredTableGivesUpTheFocusAndTakesItBack) {
    table->setFocus();
    ASSERT_TRUE(table->hasFocus());
    table->setObscured(true);
    EXPECT_FALSE(table->hasFocus());
    // No widget has the focus at all: covering the table must not hand it on to the text field,
    // the next one in line.
    EXPECT_EQ(window.focusWidget(), nullptr);
    // Without a focus policy neither Tab nor a click can bring the focus back under the cover.
    EXPECT_EQ(table->focusPolicy(), Qt::NoFocus);
    table->setObscured(false);
    EXPECT_TRUE(table->hasFocus());

    // The user went elsewhere meanwhile: the focus stays there.
    table->setObscured(true);
    // The field takes the focus while the table is covered, which must cancel the table's claim to
    // it.
    field->setFocus();
    table->setObscured(false);
    EXPECT_TRUE(field->hasFocus());
    // Covered without the focus: nothing to take back.
    table->setObscured(true);
    table->setObscured(false);
    EXPECT_TRUE(field->hasFocus());
}

} // namespace
} // namespace quillmere
