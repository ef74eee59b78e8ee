/*
 * Shows a remote listing as table rows and keeps the view's selection, current row and sort
 * indicator in step with the order held by the model and the paths held in selection_. Changes
 * from outside go through reloadRows() or applySelection(), which set restoring_ so that the
 * resulting Qt signals are not taken for the user's; a user's change arrives through those same
 * signals with the flag clear, is stored first and then emitted. Rows are only positions that
 * change with each sort or listing, so entries are found again by path. Keys, double clicks, the
 * menu and drags read the selected rows and pass copies of entries or signals outward. The date
 * column comes and goes with the table's width, in an update queued behind the resize.
 */
#include "QuillmereUI/ConnectionWindow/RemoteTable.h"

#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelection>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QScrollBar>
#include <algorithm>
#include <utility>

namespace quillmere {

namespace {

constexpr int nameWidth = 280;
constexpr int sizeWidth = 82;
constexpr int modifiedWidth = 152;
constexpr int minimumColumnWidth = 70;
// Narrower than this, the dates would squeeze the names: the Modified column goes.
constexpr int designedWidth = nameWidth + sizeWidth + modifiedWidth;

using RowRange = std::pair<int, int>; // first and last row, inclusive

// Merges ascending rows into inclusive ranges: 1, 2, 2, 3, 7 becomes (1, 3) and (7, 7). A repeated
// row falls inside the last range and adds nothing; unsorted input would be merged wrongly.
std::vector<RowRange> rangesOf(const std::vector<int>& sortedRows) {
    std::vector<RowRange> ranges;
    for (const int row : sortedRows) {
        if (!ranges.empty() && row <= ranges.back().second + 1) {
            ranges.back().second = std::max(ranges.back().second, row);
        } else {
            ranges.emplace_back(row, row);
        }
    }
    return ranges;
}

} // namespace

RemoteTable::RemoteTable(AppLogger dragLogger, QWidget* parent)
    : QTableView(parent), dragLogger_(std::move(dragLogger)), rows_(new RemoteTableModel(this)),
      menu_(new QMenu(this)) {
    setObjectName(QStringLiteral("remote-table"));
    // Setting the model also creates the selection model, so this must come before the connection
    // to selectionModel() below; setting another model later would leave that connection on the
    // old one.
    setModel(rows_);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setAlternatingRowColors(false);
    setShowGrid(false);
    setWordWrap(false);
    setTextElideMode(Qt::ElideMiddle);
    setCornerButtonEnabled(false);
    setIconSize(QSize(18, 18));
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setDragEnabled(true);
    setDragDropMode(QAbstractItemView::DragOnly);
    setDefaultDropAction(Qt::CopyAction);
    setFocusPolicy(Qt::StrongFocus);
    // Tab and Shift+Tab go on to the window's other controls; the arrow keys move within the table.
    setTabKeyNavigation(false);

    QHeaderView* rowHeader = verticalHeader();
    rowHeader->hide();
    rowHeader->setSectionResizeMode(QHeaderView::Fixed);
    rowHeader->setMinimumSectionSize(rowHeight);
    rowHeader->setDefaultSectionSize(rowHeight);

    QHeaderView* header = horizontalHeader();
    header->setMinimumSectionSize(minimumColumnWidth);
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    header->setHighlightSections(false);
    header->setStretchLastSection(false);
    header->resizeSection(RemoteTableModel::nameColumn, nameWidth);
    header->resizeSection(RemoteTableModel::sizeColumn, sizeWidth);
    header->resizeSection(RemoteTableModel::modifiedColumn, modifiedWidth);
    // Only the names grow and shrink with the table.
    header->setSectionResizeMode(RemoteTableModel::nameColumn, QHeaderView::Stretch);
    header->setSectionResizeMode(RemoteTableModel::sizeColumn, QHeaderView::Interactive);
    header->setSectionResizeMode(RemoteTableModel::modifiedColumn, QHeaderView::Interactive);
    // Set before the table listens, so the first indicator is not taken for a click.
    header->setSortIndicator(rows_->sort().column(), rows_->sort().order());
    connect(header, &QHeaderView::sortIndicatorChanged, this, &RemoteTable::indicatorChanged);
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &RemoteTable::userSelectionChanged);
    connect(this, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        if (index.isValid() && index.row() < rows_->rowCount()) {
            Q_EMIT openRequested(rows_->entry(index.row()));
        }
    });

    setAccessibleName(QStringLiteral("Remote files"));
    setAccessibleDescription(
        QStringLiteral(
            "Use the arrow keys to select files. Press %1 or Return to open a folder or download a file.")
            .arg(QKeySequence(Qt::CTRL | Qt::Key_Down).toString(QKeySequence::NativeText)));

    menu_->setObjectName(QStringLiteral("remote-table-menu"));
    QAction* download = menu_->addAction(QStringLiteral("Download\u2026"));
    download->setObjectName(QStringLiteral("remote-table-download"));
    connect(download, &QAction::triggered, this, &RemoteTable::downloadSelection);
}

RemoteTable::~RemoteTable() = default;

// --- Bindings ---------------------------------------------------------------------------------------------

template <typename Change>
void RemoteTable::reloadRows(Change change) {
    // The current row is remembered by its path, copied out, because the change may renumber the
    // rows or release the listing that holds the entry. An empty path stands for no current row.
    const QModelIndex current = currentIndex();
    const std::string currentPath = current.isValid() && current.row() < rows_->rowCount()
                                        ? rows_->entry(current.row()).path
                                        : std::string();
    // Selection changes caused by the reload itself must not reach selection_ as if the user had
    // made them.
    restoring_ = true;
    change();
    restoring_ = false;
    if (!currentPath.empty()) {
        if (const int row = rowOf(currentPath); row >= 0) {
            // NoUpdate moves only the current row and leaves the selection alone. An entry that no
            // longer has a row is not made current again.
            selectionModel()->setCurrentIndex(rows_->index(row, 0), QItemSelectionModel::NoUpdate);
        }
    }
    // Comes last because it maps the paths in selection_ to the rows as they now stand.
    applySelection();
}

int RemoteTable::rowOf(std::string_view path) const {
    // Two steps: the path gives an index into the listing, and the index gives a row in the
    // present order. An entry can be in the listing and still have no row, as a hidden one does
    // when hidden entries are not shown.
    const auto index = rows_->listing()->indexOf(path);
    return index != RemoteListing::noEntry ? rows_->rowOfIndex(index) : -1;
}

bool RemoteTable::reveal(std::string_view path) {
    const int row = rowOf(path);
    if (row < 0) {
        return false;
    }
    // The rows may have just been replaced: the scroll range must be the new one before scrolling in it.
    executeDelayedItemsLayout();
    const QModelIndex cell = rows_->index(row, RemoteTableModel::nameColumn);
    selectionModel()->setCurrentIndex(cell, QItemSelectionModel::NoUpdate);
    // Going to the top first makes the test below mean "on the first page". With 28-pixel rows and
    // a viewport 280 high, row 9 ends at pixel 279 and the table stays at the top; row 10 ends at
    // 307 and is centred.
    scrollToTop();
    if (visualRect(cell).bottom() >= viewport()->height()) {
        scrollTo(cell, QAbstractItemView::PositionAtCenter);
    }
    return true;
}

void RemoteTable::setListing(std::shared_ptr<const RemoteListing> listing, bool showHidden) {
    reloadRows([&] {
        // The listing is moved away here, so the next step reads it back from the model; the two
        // cannot change places.
        rows_->setListing(std::move(listing), rows_->sort(), showHidden);
        // The same paths, marked on the new entries: the old listing is not kept for them.
        selection_ = selection_.over(rows_->listing());
    });
}

void RemoteTable::setSort(RemoteSort sort) {
    if (sort == rows_->sort()) {
        return;
    }
    // Moving the indicator raises sortIndicatorChanged; with the flag set, indicatorChanged()
    // ignores it, and the order is applied once, by the reload below.
    restoring_ = true;
    horizontalHeader()->setSortIndicator(sort.column(), sort.order());
    restoring_ = false;
    reloadRows([&] { rows_->setSort(sort); });
}

void RemoteTable::indicatorChanged(int column, Qt::SortOrder order) {
    if (restoring_) {
        return;
    }
    const auto clicked = RemoteSort::fromIndicator(column, order);
    if (!clicked) {
        // Not one of the three columns: show the bound order again.
        restoring_ = true;
        horizontalHeader()->setSortIndicator(rows_->sort().column(), rows_->sort().order());
        restoring_ = false;
        return;
    }
    // Compared before the model takes the new order, since afterwards the two would be equal. The
    // signal goes out only once the rows are in that order, so a listener that calls setSort()
    // with the same value returns at once.
    const bool changed = *clicked != rows_->sort();
    reloadRows([&] { rows_->setSort(*clicked); });
    if (changed) {
        Q_EMIT sortEdited(*clicked);
    }
}

void RemoteTable::setSelection(const PathSet& selection) {
    if (selection == selection_) {
        return;
    }
    selection_ = selection;
    applySelection();
}

std::vector<int> RemoteTable::selectedRows() const {
    std::vector<int> rows;
    const int count = rows_->rowCount();
    for (const QItemSelectionRange& range : selectionModel()->selection()) {
        // Ranges are clamped to the rows that exist, so a range reaching past the end yields no
        // invalid row.
        for (int row = std::max(range.top(), 0); row <= std::min(range.bottom(), count - 1); ++row) {
            rows.push_back(row);
        }
    }
    // Separate ranges can cover the same row in different columns or come in any order, so the
    // rows are sorted and repeats dropped before anyone counts or lists them.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

// Brings the view's selection in line with selection_: collects the wanted rows, turns them into
// ranges and replaces the selection only if those differ from what is selected now.
void RemoteTable::applySelection() {
    const auto& listing = *rows_->listing();
    std::vector<int> wanted;
    wanted.reserve(std::min(selection_.size(), listing.size()));
    // Several entries may share one path, and selecting the path selects them all, so the chain is
    // followed to its end. Starting from noEntry, as for a path the listing lacks, adds nothing.
    const auto addRows = [&](std::uint32_t first) {
        for (auto index = first; index != RemoteListing::noEntry; index = listing.nextWithSamePath(index)) {
            if (const int row = rows_->rowOfIndex(index); row >= 0) {
                wanted.push_back(row);
            }
        }
    };
    if (selection_.listing() == rows_->listing()) {
        // Marked on this listing's entries: no path needs looking up, and other paths have no row.
        for (std::uint32_t index = 0; index < listing.size(); ++index) {
            if (selection_.marks(index)) {
                addRows(index);
            }
        }
    } else {
        for (const auto& path : selection_) {
            addRows(listing.indexOf(path));
        }
    }
    // The rows were gathered in listing or path order, but rangesOf() needs them ascending.
    std::sort(wanted.begin(), wanted.end());
    const auto wantedRanges = rangesOf(wanted);
    // Both sides are in the same merged form, so equal ranges mean equal rows, and an unchanged
    // selection is not cleared and rebuilt.
    if (wantedRanges == rangesOf(selectedRows())) {
        return;
    }
    QItemSelection selection;
    const int lastColumn = RemoteTableModel::columnCount_ - 1;
    for (const auto& [first, last] : wantedRanges) {
        selection.append(QItemSelectionRange(rows_->index(first, 0), rows_->index(last, lastColumn)));
    }
    restoring_ = true;
    // The ranges already span whole rows. Qt widens Rows ranges one merge at a time and compares an old
    // selection with a new one range by range, both in quadratic time: 10,000 scattered rows would stall the
    // window for seconds. Clearing first leaves nothing to compare.
    selectionModel()->clearSelection();
    selectionModel()->select(selection, QItemSelectionModel::Select);
    restoring_ = false;
}

void RemoteTable::selectAll() {
    // As in applySelection(): without an old selection to compare, selecting everything takes no time.
    restoring_ = true;
    selectionModel()->clearSelection();
    restoring_ = false;
    // Runs with the flag clear, so userSelectionChanged() sees the full selection and reports it
    // as the user's, without an empty one being reported before it.
    QTableView::selectAll();
}

void RemoteTable::userSelectionChanged() {
    if (restoring_) {
        return;
    }
    const auto rows = selectedRows();
    std::vector<std::uint32_t> indices;
    indices.reserve(rows.size());
    for (const int row : rows) {
        indices.push_back(rows_->indexOfRow(row));
    }
    // Built from the selected rows alone: once the user changes the selection, paths that have no
    // row drop out of the binding.
    PathSet selection(rows_->listing(), indices);
    if (selection == selection_) {
        return;
    }
    // Stored before the signal, so a listener that hands the same selection back through
    // setSelection() finds it equal and changes nothing.
    selection_ = std::move(selection);
    Q_EMIT selectionEdited(selection_);
}

// --- Covering
// -----------------------------------------------------------------------------------------------

void RemoteTable::setObscured(bool obscured) {
    // A repeated call must stop here: covering twice would record the focus again after it was
    // cleared, and the table would forget to take it back.
    if (obscured == obscured_) {
        return;
    }
    obscured_ = obscured;
    if (obscured) {
        // Read before clearFocus(), which would make it false.
        resumesFocus_ = hasFocus();
        if (resumesFocus_) {
            clearFocus();
        }
        // Without this, a click or Tab could still give the covered table the focus.
        setFocusPolicy(Qt::NoFocus);
        return;
    }
    setFocusPolicy(Qt::StrongFocus);
    if (resumesFocus_) {
        resumesFocus_ = false;
        // Only when nothing else in the window took the focus meanwhile.
        if (window()->focusWidget() == nullptr && isVisible()) {
            setFocus(Qt::OtherFocusReason);
        }
    }
}

// --- Keys, clicks, menu
// -------------------------------------------------------------------------------------

RemoteTable::NavigationKey RemoteTable::navigationKey(const QKeyEvent& event) {
    // Drops the other modifier bits, above all the keypad one: Enter on the keypad carries it and
    // would otherwise fail the comparison with NoModifier. The comparisons are exact, so
    // Ctrl+Shift+Down is not a navigation key and keeps its usual meaning in the table.
    const Qt::KeyboardModifiers modifiers =
        event.modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    switch (event.key()) {
    case Qt::Key_Up:
        return modifiers == Qt::ControlModifier ? NavigationKey::enclosingFolder : NavigationKey::none;
    case Qt::Key_Down:
        return modifiers == Qt::ControlModifier ? NavigationKey::open : NavigationKey::none;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return modifiers == Qt::NoModifier ? NavigationKey::open : NavigationKey::none;
    default:
        return NavigationKey::none;
    }
}

bool RemoteTable::event(QEvent* event) {
    // The window's shortcuts (the enclosing-folder button's Ctrl+Up) would take these keys from the
    // focused table; claiming the override delivers them here as key presses.
    if (event->type() == QEvent::ShortcutOverride &&
        navigationKey(*static_cast<QKeyEvent*>(event)) != NavigationKey::none) {
        event->accept();
        return true;
    }
    return QTableView::event(event);
}

void RemoteTable::keyPressEvent(QKeyEvent* event) {
    switch (navigationKey(*event)) {
    case NavigationKey::open:
        // The key counts as handled even when no row or several rows are selected and nothing
        // opens, so it does not travel on to a parent widget.
        openSelectedRow();
        event->accept();
        return;
    case NavigationKey::enclosingFolder:
        Q_EMIT enclosingFolderRequested();
        event->accept();
        return;
    case NavigationKey::none:
        QTableView::keyPressEvent(event);
        return;
    }
}

void RemoteTable::openSelectedRow() {
    const auto rows = selectedRows();
    // Goes by the selection and not by the current row, which can differ from it, for instance
    // after reveal().
    if (rows.size() == 1) {
        Q_EMIT openRequested(rows_->entry(rows.front()));
    }
}

void RemoteTable::contextMenuEvent(QContextMenuEvent* event) {
    // Remembers the row under the mouse for downloadSelection(). It is -1 for a menu opened by the
    // keyboard, and also below the last row, where rowAt() finds none; the selection alone then
    // decides.
    contextRow_ = event->reason() == QContextMenuEvent::Mouse ? rowAt(event->pos().y()) : -1;
    menu_->popup(event->globalPos());
    event->accept();
}

void RemoteTable::downloadSelection() {
    // Taken and reset together, so the clicked row serves one download only.
    const int clicked = std::exchange(contextRow_, -1);
    // With rows 2 and 3 selected, a right click on 3 downloads both; a right click on 7 first
    // makes 7 the whole selection and downloads just that. The selection signal therefore comes
    // before the download signal.
    if (clicked >= 0 && clicked < rows_->rowCount() && !selectionModel()->isRowSelected(clicked, {})) {
        // The user's choice: the binding follows.
        const QModelIndex index = rows_->index(clicked, 0);
        selectionModel()->setCurrentIndex(index,
                                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    std::vector<RemoteEntry> entries;
    for (const int row : selectedRows()) {
        entries.push_back(rows_->entry(row));
    }
    Q_EMIT downloadRequested(entries);
}

// --- Drag-out
// -----------------------------------------------------------------------------------------------

void RemoteTable::setDragHook(DragHook hook) {
    dragHook_ = std::move(hook);
    // The model is told as well, and startDrag() asks it again, so both conditions, a hook and a
    // suitable platform, are decided here. An empty hook turns dragging off.
    rows_->setDragsOut(dragHook_ && dragsOutOn(QGuiApplication::platformName()));
}

std::vector<RemoteEntry> RemoteTable::draggedEntries() const {
    std::vector<RemoteEntry> entries;
    for (const int row : selectedRows()) {
        // Selected entries that cannot be dragged are left out rather than stopping the drag;
        // startDrag() gives up only when none remain.
        if (RemoteTableModel::isDraggable(rows_->entry(row))) {
            entries.push_back(rows_->entry(row));
        }
    }
    return entries;
}

void RemoteTable::startDrag(Qt::DropActions) {
    if (!rows_->dragsOut()) {
        return;
    }
    const std::vector<RemoteEntry> entries = draggedEntries();
    if (entries.empty()) {
        return;
    }
    // The drag runs an event loop of its own, in which the window may close: what is needed after it is
    // copied first.
    const AppLogger logger = dragLogger_;
    const DragHook hook = dragHook_;
    // Counts from 1 for each table and ties the "started" line to its "ended" line in the log.
    const std::string sequence = std::to_string(++dragSequence_);
    logger.debug("Remote drag started sequence=" + sequence + " entries=" + std::to_string(entries.size()));
    const Qt::DropAction operation = hook(entries, this);
    // Uses only the local copies, since the table itself may be gone once the hook returns.
    logger.info("Remote drag ended sequence=" + sequence +
                " operation=" + std::to_string(static_cast<int>(operation)) +
                " accepted=" + (operation != Qt::IgnoreAction ? "true" : "false"));
}

// --- Column visibility
// --------------------------------------------------------------------------------------

void RemoteTable::resizeEvent(QResizeEvent* event) {
    QTableView::resizeEvent(event);
    scheduleColumnVisibility();
}

void RemoteTable::showEvent(QShowEvent* event) {
    QTableView::showEvent(event);
    scheduleColumnVisibility();
}

void RemoteTable::scheduleColumnVisibility() {
    // Many resizes before the event loop runs again lead to a single update.
    if (columnUpdateScheduled_) {
        return;
    }
    columnUpdateScheduled_ = true;
    // Queued, so the column is hidden or shown after the resize or show event has finished and not
    // in the middle of its layout. Qt drops the call if the table is destroyed first.
    QMetaObject::invokeMethod(this, &RemoteTable::updateColumnVisibility, Qt::QueuedConnection);
}

void RemoteTable::updateColumnVisibility() {
    // Cleared first, so that a resize during the update can schedule another.
    columnUpdateScheduled_ = false;
    // The designed width is 280 + 82 + 152 = 514: a viewport 513 wide hides the dates, one 514
    // wide shows them. The viewport's width does not depend on the column, so the result does not
    // flip back and forth.
    const bool hide = viewport()->width() < designedWidth;
    if (hide != isColumnHidden(RemoteTableModel::modifiedColumn)) {
        setColumnHidden(RemoteTableModel::modifiedColumn, hide);
    }
}

} // namespace quillmere
