/*
 * Shows a model's transfer rows as a vertical list in which row heights may differ. Heights are
 * kept in offsets_, which turns a row into a pixel position and back; painting, hit testing,
 * selection and drops all read it, so it must stay in step with the model. Row signals patch it,
 * while a reset, a layout change or a new viewport width measures it afresh. updateGeometries then
 * sets the scroll range and has syncEditors match the open row controls to the rows on screen.
 * Requests leave as signals, triggered and jobsDropped; the view changes no job itself.
 */
#include "QuillmereUI/Transfers/TransferListView.h"

#include "QuillmereUI/Transfers/TransferListAccessible.h"
#include "QuillmereUI/Transfers/TransferListModel.h"
#include "QuillmereUI/Transfers/TransferRowDelegate.h"
#include "QuillmereUI/Transfers/TransferRowMenu.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QItemSelectionModel>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>

namespace quillmere {

// setModel comes before the model and selection connections below: it creates the selection model
// that the last one listens to, and it lets the base view's own handlers for the model's signals
// run ahead of these.
TransferListView::TransferListView(TransferListModel* model, QWidget* parent)
    : QAbstractItemView(parent), model_(model), delegate_(new TransferRowDelegate(this)),
      menu_(new TransferRowMenu(*model, this)) {
    TransferListAccessible::install();
    setObjectName(QStringLiteral("transfer-list"));
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::InternalMove);
    setDefaultDropAction(Qt::MoveAction);
    setDropIndicatorShown(true);
    setItemDelegate(delegate_);
    setModel(model_);
    connect(delegate_, &TransferRowDelegate::triggered, this, &TransferListView::triggered);
    connect(menu_, &TransferRowMenu::chosen, this, &TransferListView::triggered);
    // Rows that leave or move keep the heights measured for them.
    connect(model_, &QAbstractItemModel::rowsRemoved, this, [this](const QModelIndex&, int first, int last) {
        // Both ends are inclusive, as Qt reports them.
        offsets_.erase(static_cast<std::size_t>(first), static_cast<std::size_t>(last));
        updateGeometries();
        viewport()->update();
    });
    connect(model_, &QAbstractItemModel::rowsMoved, this,
            [this](const QModelIndex&, int first, int last, const QModelIndex&, int destination) {
                // The destination is the row the block lands in front of, counted before the move,
                // as Qt reports it: moving row 1 to just after row 3 gives 4, not 3.
                offsets_.move(static_cast<std::size_t>(first), static_cast<std::size_t>(last),
                              static_cast<std::size_t>(destination));
                updateGeometries();
                viewport()->update();
            });
    connect(model_, &QAbstractItemModel::layoutChanged, this, [this] {
        // A layout change can reorder rows without changing their number, which the count test in
        // doItemsLayout would not notice, so all heights are taken again here.
        measureAll();
        updateGeometries();
        viewport()->update();
    });
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // A new selection has the controls on screen filled again from their rows. Rows off screen
        // need nothing, as their controls are filled when they are opened.
        if (const auto onScreen = rowsOnScreen()) {
            refreshEditors(onScreen->first, onScreen->second);
        }
    });
    measureAll();
}

int TransferListView::measure(int row) const {
    return delegate_->height(*model_, row, viewport()->width());
}

// Heights of the rows first to last, both included. An empty list asks for 0 to -1 and gets an
// empty vector.
std::vector<int> TransferListView::measure(int first, int last) const {
    std::vector<int> heights;
    heights.reserve(static_cast<std::size_t>(std::max(0, last - first + 1)));
    for (int row = first; row <= last; ++row) {
        heights.push_back(measure(row));
    }
    return heights;
}

void TransferListView::measureAll() {
    // Remembered so that updateGeometries can tell when the heights belong to another width.
    measuredWidth_ = viewport()->width();
    offsets_.assign(measure(0, model_->rowCount() - 1));
}

// Takes a row from list coordinates to viewport coordinates by subtracting the scroll offset: a
// row that starts at 500 in a list scrolled by 460 has its top at 40. A row without a measured
// height gives a null rectangle, which scrollTo treats as nothing to do.
QRect TransferListView::rowRect(int row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= offsets_.size()) {
        return {};
    }
    const auto at = static_cast<std::size_t>(row);
    return {0, offsets_.top(at) - verticalOffset(), viewport()->width(), offsets_.height(at)};
}

QRect TransferListView::visualRect(const QModelIndex& index) const {
    if (!index.isValid() || index.model() != model_) {
        return {};
    }
    return rowRect(index.row());
}

// The point is in viewport coordinates. A point beside the rows or below the last one gives an
// invalid index, which dropRow and rowsOnScreen rely on to recognise empty space.
QModelIndex TransferListView::indexAt(const QPoint& point) const {
    const int y = point.y() + verticalOffset();
    if (y < 0 || point.x() < 0 || point.x() >= viewport()->width()) {
        return {};
    }
    const std::size_t row = offsets_.rowAt(y);
    // Checked against both counts, since the heights and the model can differ for a moment while
    // rows change.
    if (row >= offsets_.size() || static_cast<int>(row) >= model_->rowCount()) {
        return {};
    }
    return model_->index(static_cast<int>(row));
}

int TransferListView::verticalOffset() const {
    return verticalScrollBar()->value();
}

void TransferListView::scrollTo(const QModelIndex& index, ScrollHint hint) {
    const QRect rect = visualRect(index);
    if (rect.isEmpty()) {
        return;
    }
    // Back in list coordinates, the ones the scroll bar's value uses.
    const int top = rect.top() + verticalOffset();
    const int visible = viewport()->height();
    int value = verticalOffset();
    switch (hint) {
    case EnsureVisible:
        // A row taller than the viewport is aligned by its top, so its beginning is what shows.
        if (rect.top() < 0 || rect.height() > visible) {
            value = top;
        } else if (rect.bottom() >= visible) {
            // Scrolls just far enough to show the whole row. With a viewport of 300 and an
            // unscrolled list, a 60 high row at 280 gives 280 + 60 - 300 = 40, and the row then
            // ends at the viewport's lower edge.
            value = top + rect.height() - visible;
        }
        break;
    case PositionAtTop:
        value = top;
        break;
    case PositionAtBottom:
        value = top + rect.height() - visible;
        break;
    case PositionAtCenter:
        value = top + rect.height() / 2 - visible / 2;
        break;
    }
    verticalScrollBar()->setValue(value);
}

// Returns the row a navigation key leads to, without selecting it. With no current row, the first
// key press lands on row 0 whatever its direction.
QModelIndex TransferListView::moveCursor(CursorAction action, Qt::KeyboardModifiers) {
    const int rows = model_->rowCount();
    if (rows == 0) {
        return {};
    }
    const QModelIndex current = currentIndex();
    if (!current.isValid()) {
        return model_->index(0);
    }
    int row = current.row();
    const int page = viewport()->height();
    const auto at = static_cast<std::size_t>(row);
    switch (action) {
    case MoveUp:
    case MovePrevious:
        --row;
        break;
    case MoveDown:
    case MoveNext:
        ++row;
        break;
    case MoveHome:
        row = 0;
        break;
    case MoveEnd:
        row = rows - 1;
        break;
    case MovePageUp:
        // Pages go by pixels rather than by a number of rows, because heights differ: the target
        // is the row lying one viewport height away from the current row's top.
        row = static_cast<int>(offsets_.rowAt(std::max(0, offsets_.top(at) - page)));
        break;
    case MovePageDown:
        row = static_cast<int>(offsets_.rowAt(offsets_.top(at) + page));
        break;
    case MoveLeft:
    case MoveRight:
        break;
    }
    // The clamp stops Up at the first row and Down at the last, and also catches a page down that
    // ends below the list.
    return model_->index(std::clamp(row, 0, rows - 1));
}

// Selects whole rows touched by a rectangle in viewport coordinates; its horizontal extent plays
// no part.
void TransferListView::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags flags) {
    const QRect area = rect.normalized();
    const int rows = std::min(model_->rowCount(), static_cast<int>(offsets_.size()));
    const int first = static_cast<int>(offsets_.rowAt(std::max(0, area.top() + verticalOffset())));
    const int last =
        std::min(rows - 1, static_cast<int>(offsets_.rowAt(std::max(0, area.bottom() + verticalOffset()))));
    QItemSelection selection;
    if (first < rows && first <= last) {
        selection.select(model_->index(first), model_->index(last));
    }
    // An empty selection is passed on too: with flags that clear, a rectangle below the last row
    // then deselects everything.
    selectionModel()->select(selection, flags);
}

QRegion TransferListView::visualRegionForSelection(const QItemSelection& selection) const {
    QRegion region;
    const QRect shown = viewport()->rect();
    for (const QItemSelectionRange& range : selection) {
        if (!range.isValid() || range.model() != model_) {
            continue;
        }
        const QRect first = rowRect(range.top());
        const QRect last = rowRect(range.bottom());
        // Rows of a range lie directly under one another, so one rectangle from the first row's
        // top to the last row's bottom covers them all. It is clipped to the viewport, as a range
        // may reach far beyond it.
        region += QRect(first.topLeft(), last.bottomRight()).intersected(shown);
    }
    return region;
}

void TransferListView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                                   const QList<int>&) {
    if (!topLeft.isValid() || !bottomRight.isValid()) {
        return;
    }
    const int first = topLeft.row();
    const int last = std::min(bottomRight.row(), static_cast<int>(offsets_.size()) - 1);
    bool resized = false;
    for (int row = first; row <= last; ++row) {
        // The call to set stands before the "or" on purpose: the other way round, the first
        // resized row would short-circuit it and leave the heights of later rows stale.
        resized = offsets_.set(static_cast<std::size_t>(row), measure(row)) || resized;
    }
    // The base implementation is not called, so the open controls are given their new data here.
    refreshEditors(first, last);
    if (resized) {
        // The rows below move: the scroll range and the controls on screen follow.
        updateGeometries();
        viewport()->update();
        return;
    }
    // With heights unchanged nothing below has moved, and repainting the changed rows is enough.
    const QRect changed = QRect(rowRect(first).topLeft(), rowRect(last).bottomRight());
    if (changed.intersects(viewport()->rect())) {
        viewport()->update(changed.intersected(viewport()->rect()));
    }
}

void TransferListView::rowsInserted(const QModelIndex& parent, int first, int last) {
    if (!parent.isValid()) {
        // The heights go in before the base class hears of the rows, so that whatever it asks of
        // the view finds positions for them.
        offsets_.insert(static_cast<std::size_t>(first), measure(first, last));
    }
    QAbstractItemView::rowsInserted(parent, first, last);
    updateGeometries();
    viewport()->update();
}

void TransferListView::reset() {
    QAbstractItemView::reset();
    measureAll();
    updateGeometries();
}

void TransferListView::doItemsLayout() {
    // Catches heights that fell out of step with the model by count; equal counts keep the
    // measured heights.
    if (offsets_.size() != static_cast<std::size_t>(model_->rowCount())) {
        measureAll();
    }
    QAbstractItemView::doItemsLayout();
}

// Must follow each change to offsets_. The order matters: heights first, then the scroll range
// computed from them, then the base class, which places open editors, and last the controls for
// whichever rows are now on screen.
void TransferListView::updateGeometries() {
    if (viewport()->width() != measuredWidth_) {
        // A detail wraps differently at another width.
        measureAll();
    }
    const int visible = viewport()->height();
    const int total = offsets_.total();
    QScrollBar* bar = verticalScrollBar();
    bar->setPageStep(visible);
    // A step of a typical row, as a list of rows scrolls.
    bar->setSingleStep(offsets_.size() > 0 ? std::max(1, total / static_cast<int>(offsets_.size())) : 20);
    // The largest offset puts the last row at the lower edge: 1000 of rows in a viewport of 300
    // scroll from 0 to 700. A list that fits gets 0 to 0.
    bar->setRange(0, std::max(0, total - visible));
    QAbstractItemView::updateGeometries();
    syncEditors();
}

void TransferListView::resizeEvent(QResizeEvent* event) {
    QAbstractItemView::resizeEvent(event);
    updateGeometries();
}

void TransferListView::scrollContentsBy(int dx, int dy) {
    // Scrolling the viewport carries its child widgets along, so controls already open travel with
    // their rows; syncEditors then handles rows that entered or left.
    viewport()->scroll(dx, dy);
    syncEditors();
}

void TransferListView::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const QRect area = event->rect();
    const int rows = std::min(model_->rowCount(), static_cast<int>(offsets_.size()));
    const QModelIndex current = currentIndex();
    const bool focused = hasFocus() && current.isValid();
    const QItemSelectionModel* selection = selectionModel();
    // Starts at the row under the top of the exposed area and stops at the first row below it, so
    // the cost depends on what is exposed, not on the list's length.
    for (auto row = static_cast<int>(offsets_.rowAt(std::max(0, area.top() + verticalOffset()))); row < rows;
         ++row) {
        const QRect rect = rowRect(row);
        if (rect.top() > area.bottom()) {
            break;
        }
        const QModelIndex index = model_->index(row);
        QStyleOptionViewItem each = option;
        each.rect = rect;
        if (selection->isSelected(index)) {
            each.state |= QStyle::State_Selected;
        }
        if (focused && current.row() == row) {
            each.state |= QStyle::State_HasFocus;
        }
        delegate_->paint(&painter, each, index);
    }
    if (dropTarget_ && rows > 0) {
        // The target names a gap, not a row: a value equal to the row count has no row of its own,
        // and the line goes under the last one.
        const int y = *dropTarget_ < rows ? rowRect(*dropTarget_).top() : rowRect(rows - 1).bottom();
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        painter.drawLine(0, y, viewport()->width(), y);
    }
}

TransferRowEditor* TransferListView::editor(int row) const {
    for (const OpenEditor& open : editors_) {
        if (open.index.isValid() && open.index.row() == row) {
            return open.editor;
        }
    }
    return nullptr;
}

// The row keyboard commands act on. Focus inside a row's own controls wins over the current index,
// since the two can be different rows; -1 means there is none.
int TransferListView::keyboardRow() const {
    const QWidget* focused = QApplication::focusWidget();
    for (const OpenEditor& open : editors_) {
        if (open.editor && open.index.isValid() && focused != nullptr && open.editor->isAncestorOf(focused)) {
            return open.index.row();
        }
    }
    const QModelIndex current = currentIndex();
    return current.isValid() ? current.row() : -1;
}

std::vector<TransferRowChoice> TransferListView::rowChoices(int row) const {
    if (row < 0 || row >= model_->rowCount()) {
        return {};
    }
    return transferRowChoices(model_->content(row));
}

// Emits the action only if the row offers it at this moment, so a key cannot trigger what the
// row's list of choices leaves out.
void TransferListView::runRowAction(int row, TransferRowAction action) {
    const std::vector<TransferRowChoice> choices = rowChoices(row);
    if (std::any_of(choices.begin(), choices.end(),
                    [action](const TransferRowChoice& choice) { return choice.action == action; })) {
        Q_EMIT triggered(model_->job(row).id, action);
    }
}

void TransferListView::keyPressEvent(QKeyEvent* event) {
    const bool menuKey = event->key() == Qt::Key_Menu ||
                         (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier);
    if (menuKey && menu_->isVisible()) {
        // Some platforms open the menu themselves for this key, before the key arrives.
        event->accept();
        return;
    }
    const int row = keyboardRow();
    if (menuKey && row >= 0) {
        openRowMenu(row);
        event->accept();
        return;
    }
    // The keypad modifier is masked out so that Delete on the keypad counts as well, while Shift
    // or Ctrl with Delete goes to the base class.
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (event->key() == Qt::Key_Delete && plain && row >= 0) {
        runRowAction(row, TransferRowAction::remove);
        event->accept();
        return;
    }
    QAbstractItemView::keyPressEvent(event);
}

void TransferListView::contextMenuEvent(QContextMenuEvent* event) {
    // A menu asked for by keyboard opens at the keyboard's row, because the event's position need
    // not lie on it.
    if (event->reason() != QContextMenuEvent::Mouse) {
        if (const int row = keyboardRow(); row >= 0) {
            openRowMenu(row);
        }
        event->accept();
        return;
    }
    const QModelIndex index = indexAt(event->pos());
    if (index.isValid()) {
        menu_->popupRow(index.row(), event->globalPos());
    }
    event->accept();
}

void TransferListView::openRowMenu(int row) {
    const QModelIndex index = model_->index(row);
    // Scrolls first: the rectangles below depend on the scroll offset.
    scrollTo(index);
    const QRect rect = rowRect(row);
    // Under the row's title, where the eye already is; inside the list for a row taller than it.
    const QRect title = delegate_->layout(*model_, row, rect).title;
    // For a title that ends at 420 in a viewport 400 high the clamp gives 399, and for one above
    // the top it gives 0.
    const QPoint at(title.left(), std::clamp(title.bottom() + 1, 0, viewport()->height() - 1));
    menu_->popupRow(row, viewport()->mapToGlobal(at));
}

// First and last row on screen, both included, or nothing when no row lies at the top edge, as in
// an empty list. When the rows end above the lower edge, the last row of the model closes the
// range.
std::optional<std::pair<int, int>> TransferListView::rowsOnScreen() const {
    const QModelIndex first = indexAt(QPoint(1, 1));
    if (!first.isValid()) {
        return std::nullopt;
    }
    const QModelIndex last = indexAt(QPoint(1, viewport()->height() - 1));
    return std::pair{first.row(), last.isValid() ? last.row() : model_->rowCount() - 1};
}

// Opens the controls of the rows that came on screen and closes those of rows that left it (or left the
// list).
void TransferListView::syncEditors() {
    // Opening and closing editors can lead back into the view; a nested pass would change editors_
    // while this one walks it.
    if (syncing_) {
        return;
    }
    syncing_ = true;
    const auto onScreen = rowsOnScreen();
    const auto shown = [&](const QPersistentModelIndex& index) {
        return index.isValid() && onScreen && index.row() >= onScreen->first &&
               index.row() <= onScreen->second;
    };
    std::vector<OpenEditor> kept;
    for (OpenEditor& open : editors_) {
        if (shown(open.index) && open.editor) {
            kept.push_back(std::move(open));
        } else if (open.index.isValid()) {
            // Entries whose row has left the model are dropped without this call, as they have no
            // index left to close by.
            closePersistentEditor(open.index);
        }
    }
    editors_ = std::move(kept);
    if (onScreen) {
        for (int row = onScreen->first; row <= onScreen->second; ++row) {
            if (editor(row) != nullptr) {
                continue;
            }
            const QModelIndex index = model_->index(row);
            openPersistentEditor(index);
            auto* opened = qobject_cast<TransferRowEditor*>(indexWidget(index));
            // The index is persistent, so the entry follows its row when others arrive, leave or
            // move.
            editors_.push_back({QPersistentModelIndex(index), opened});
        }
    }
    syncing_ = false;
}

void TransferListView::refreshEditors(int first, int last) {
    for (const OpenEditor& open : editors_) {
        if (open.editor && open.index.isValid() && open.index.row() >= first && open.index.row() <= last) {
            delegate_->setEditorData(open.editor, open.index);
        }
    }
}

// Returns the gap a drop falls into, from 0 to the row count: n means in front of row n. For row 3
// at 100 to 139 the centre is 119, so a drop at 118 gives 3 and one at 119 gives 4. Empty space
// below the rows means the end of the list.
int TransferListView::dropRow(const QPoint& position) const {
    const QModelIndex index = indexAt(position);
    if (!index.isValid()) {
        return position.y() < 0 ? 0 : model_->rowCount();
    }
    const QRect rect = visualRect(index);
    return position.y() < rect.center().y() ? index.row() : index.row() + 1;
}

// A drag that carries jobs of a transfer list is taken, whichever list it comes from: the queue moves the
// jobs by their identifiers, so a drop means the same everywhere. Anything else is refused.
void TransferListView::dragEnterEvent(QDragEnterEvent* event) {
    if (TransferListModel::jobIDs(event->mimeData()).empty()) {
        event->ignore();
        return;
    }
    // The base handler is not called: in InternalMove mode it turns away drags that start in
    // another view. Its state change is therefore made here.
    setState(DraggingState);
    event->acceptProposedAction();
}

void TransferListView::dragMoveEvent(QDragMoveEvent* event) {
    if (TransferListModel::jobIDs(event->mimeData()).empty()) {
        event->ignore();
        return;
    }
    // Scrolls near the edges.
    QAbstractItemView::dragMoveEvent(event);
    dropTarget_ = dropRow(event->position().toPoint());
    // Comes after the base handler, which may have refused the event.
    event->accept();
    viewport()->update();
}

void TransferListView::dragLeaveEvent(QDragLeaveEvent* event) {
    QAbstractItemView::dragLeaveEvent(event);
    dropTarget_.reset();
    viewport()->update();
}

void TransferListView::dropEvent(QDropEvent* event) {
    const std::vector<UUID> ids = TransferListModel::jobIDs(event->mimeData());
    // Cleared before the test below, so a refused drop does not leave the line painted as a
    // target.
    dropTarget_.reset();
    if (ids.empty()) {
        event->ignore();
        return;
    }
    const int row = dropRow(event->position().toPoint());
    // Accepted as a copy: a move would have the view remove the dragged rows itself.
    event->setDropAction(Qt::CopyAction);
    event->accept();
    stopAutoScroll();
    // The base handler is bypassed, so auto-scrolling and the dragging state are ended here,
    // before the signal, and receivers find the view idle.
    setState(NoState);
    viewport()->update();
    Q_EMIT jobsDropped(ids, row);
}

} // namespace quillmere
