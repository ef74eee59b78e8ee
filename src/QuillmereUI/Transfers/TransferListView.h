#pragma once

#include "QuillmereCore/UUID.h"
#include "QuillmereUI/Transfers/TransferRowAction.h"
#include "QuillmereUI/Transfers/TransferRowEditor.h"
#include "QuillmereUI/Transfers/TransferRowOffsets.h"

#include <QAbstractItemView>
#include <QPersistentModelIndex>
#include <QPointer>
#include <optional>
#include <vector>

namespace quillmere {

class TransferListModel;
class TransferRowDelegate;
class TransferRowMenu;

// The list of transfers: one painted row per job, with the controls of the rows on screen as persistent
// editors that follow scrolling, so their number stays that of a screenful whatever the queue holds. Rows
// have heights by state; the view keeps each row's height and where it starts, so that a changed row costs
// its own height and scrolling anywhere in a long list costs the rows on screen. Rows are dragged by job id;
// a drop is handed on with the job under it at the moment of the drop, and the view never moves rows itself.
// Every control of a row can be reached from the keyboard on the row the keyboard is on: its menu (the Menu
// key, Shift+F10, or a right click on any row) lists them, and Delete does what its remove button does.
class TransferListView final : public QAbstractItemView {
    Q_OBJECT

public:
    explicit TransferListView(TransferListModel* model, QWidget* parent = nullptr);

    TransferListModel* listModel() const { return model_; }
    TransferRowDelegate* rowDelegate() const { return delegate_; }
    // The controls of `row` while it is on screen.
    TransferRowEditor* editor(int row) const;
    // Rows on screen now (first, last); empty when none is.
    std::optional<std::pair<int, int>> rowsOnScreen() const;
    // The row the keyboard acts on: that of the row control with the focus, else the current row; -1 for
    // none.
    int keyboardRow() const;
    // What the controls of `row` offer, as its menu lists them.
    std::vector<TransferRowChoice> rowChoices(int row) const;
    // Does what the control of `row` for `action` does, when the row offers it.
    void runRowAction(int row, TransferRowAction action);

    QRect visualRect(const QModelIndex& index) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    QModelIndex indexAt(const QPoint& point) const override;
    void reset() override;
    void doItemsLayout() override;

Q_SIGNALS:
    void triggered(const quillmere::UUID& jobID, quillmere::TransferRowAction action);
    // Jobs dragged from this list were dropped before the row `row` (rowCount() for the end).
    void jobsDropped(const std::vector<quillmere::UUID>& jobIDs, int row);

protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    int horizontalOffset() const override { return 0; }
    int verticalOffset() const override;
    bool isIndexHidden(const QModelIndex&) const override { return false; }
    void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags flags) override;
    QRegion visualRegionForSelection(const QItemSelection& selection) const override;
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                     const QList<int>& roles = {}) override;
    void rowsInserted(const QModelIndex& parent, int first, int last) override;
    void updateGeometries() override;
    void scrollContentsBy(int dx, int dy) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    int measure(int row) const;
    std::vector<int> measure(int first, int last) const;
    void measureAll();
    // The row's rectangle in viewport coordinates.
    QRect rowRect(int row) const;
    void syncEditors();
    void refreshEditors(int first, int last);
    int dropRow(const QPoint& position) const;
    // Opens the menu of `row` under the row's title, in view.
    void openRowMenu(int row);

    TransferListModel* model_;
    TransferRowDelegate* delegate_;
    TransferRowMenu* menu_;
    TransferRowOffsets offsets_;
    // The width the heights were measured at.
    int measuredWidth_ = -1;
    struct OpenEditor {
        QPersistentModelIndex index;
        QPointer<TransferRowEditor> editor;
    };
    std::vector<OpenEditor> editors_;
    bool syncing_ = false;
    // Where a drag over the list would drop, while one is over it.
    std::optional<int> dropTarget_;
};

} // namespace quillmere
