#include "QuillmereUI/Transfers/TransferListView.h"

#include "QuillmereUI/Transfers/TransferListModel.h"
#include "QuillmereUI/Transfers/TransferRowDelegate.h"

#include <QDropEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QScrollBar>
#include <algorithm>

namespace quillmere {

TransferListView::TransferListView(TransferListModel* model, QWidget* parent)
    : QTreeView(parent), model_(model), delegate_(new TransferRowDelegate(this)) {
    setObjectName(QStringLiteral("transfer-list"));
    setHeaderHidden(true);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(false);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::InternalMove);
    setDefaultDropAction(Qt::MoveAction);
    setDropIndicatorShown(true);
    setItemDelegate(delegate_);
    setModel(model_);
    header()->setStretchLastSection(true);
    connect(delegate_, &TransferRowDelegate::triggered, this, &TransferListView::triggered);
    connect(model_, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& first, const QModelIndex& last) { refreshEditors(first, last); });
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (const auto onScreen = rowsOnScreen()) {
            refreshEditors(model_->index(onScreen->first), model_->index(onScreen->second));
        }
    });
}

TransferRowEditor* TransferListView::editor(int row) const {
    for (const OpenEditor& open : editors_) {
        if (open.index.isValid() && open.index.row() == row) {
            return open.editor;
        }
    }
    return nullptr;
}

std::optional<std::pair<int, int>> TransferListView::rowsOnScreen() const {
    const QModelIndex first = indexAt(QPoint(1, 1));
    if (!first.isValid()) {
        return std::nullopt;
    }
    const QModelIndex last = indexAt(QPoint(1, viewport()->height() - 1));
    return std::pair{first.row(), last.isValid() ? last.row() : model_->rowCount() - 1};
}

void TransferListView::updateGeometries() {
    QTreeView::updateGeometries();
    syncEditors();
}

void TransferListView::scrollContentsBy(int dx, int dy) {
    QTreeView::scrollContentsBy(dx, dy);
    syncEditors();
}

// Opens the controls of the rows that came on screen and closes those of rows that left it (or left the
// list).
void TransferListView::syncEditors() {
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
            editors_.push_back({QPersistentModelIndex(index), opened});
        }
    }
    syncing_ = false;
}

void TransferListView::refreshEditors(const QModelIndex& first, const QModelIndex& last) {
    for (const OpenEditor& open : editors_) {
        if (open.editor && open.index.isValid() && open.index.row() >= first.row() &&
            open.index.row() <= last.row()) {
            delegate_->setEditorData(open.editor, open.index);
        }
    }
}

int TransferListView::dropRow(const QPoint& position) const {
    const QModelIndex index = indexAt(position);
    if (!index.isValid()) {
        return model_->rowCount();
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
    setState(DraggingState);
    event->acceptProposedAction();
}

void TransferListView::dragMoveEvent(QDragMoveEvent* event) {
    if (TransferListModel::jobIDs(event->mimeData()).empty()) {
        event->ignore();
        return;
    }
    QTreeView::dragMoveEvent(event);
    event->accept();
}

void TransferListView::dropEvent(QDropEvent* event) {
    const std::vector<UUID> ids = TransferListModel::jobIDs(event->mimeData());
    if (ids.empty()) {
        event->ignore();
        return;
    }
    const int row = dropRow(event->position().toPoint());
    // Accepted as a copy: a move would have the view remove the dragged rows itself.
    event->setDropAction(Qt::CopyAction);
    event->accept();
    stopAutoScroll();
    setState(NoState);
    viewport()->update();
    Q_EMIT jobsDropped(ids, row);
}

} // namespace quillmere
