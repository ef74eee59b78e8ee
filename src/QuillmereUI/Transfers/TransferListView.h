#pragma once

#include "QuillmereCore/UUID.h"
#include "QuillmereUI/Transfers/TransferRowEditor.h"

#include <QPersistentModelIndex>
#include <QPointer>
#include <QTreeView>
#include <vector>

namespace quillmere {

class TransferListModel;
class TransferRowDelegate;

// The list of transfers: one painted row per job, with the controls of the rows on screen as persistent
// editors that follow scrolling, so their number stays that of a screenful whatever the queue holds. Rows
// are dragged by job id; a drop is handed on with the job under it at the moment of the drop, and the view
// never moves rows itself.
class TransferListView final : public QTreeView {
    Q_OBJECT

public:
    explicit TransferListView(TransferListModel* model, QWidget* parent = nullptr);

    TransferListModel* listModel() const { return model_; }
    TransferRowDelegate* rowDelegate() const { return delegate_; }
    // The controls of `row` while it is on screen.
    TransferRowEditor* editor(int row) const;
    // Rows on screen now (first, last); empty when none is.
    std::optional<std::pair<int, int>> rowsOnScreen() const;

Q_SIGNALS:
    void triggered(const quillmere::UUID& jobID, quillmere::TransferRowAction action);
    // Jobs dragged from this list were dropped before the row `row` (rowCount() for the end).
    void jobsDropped(const std::vector<quillmere::UUID>& jobIDs, int row);

protected:
    void updateGeometries() override;
    void scrollContentsBy(int dx, int dy) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void syncEditors();
    void refreshEditors(const QModelIndex& first, const QModelIndex& last);
    int dropRow(const QPoint& position) const;

    TransferListModel* model_;
    TransferRowDelegate* delegate_;
    struct OpenEditor {
        QPersistentModelIndex index;
        QPointer<TransferRowEditor> editor;
    };
    std::vector<OpenEditor> editors_;
    bool syncing_ = false;
};

} // namespace quillmere
