#pragma once

#include "QuillmereCore/UUID.h"
#include "QuillmereUI/Transfers/TransferDetailHeights.h"
#include "QuillmereUI/Transfers/TransferLineCache.h"
#include "QuillmereUI/Transfers/TransferRowEditor.h"
#include "QuillmereUI/Transfers/TransferRowLayout.h"

#include <QStyledItemDelegate>

class QAbstractItemView;

namespace quillmere {

class TransferListModel;

// Paints the rows of a transfer list from their cached texts, sizes each row by its state, and makes the
// controls of the rows on screen (TransferRowEditor), which the list opens as persistent editors.
class TransferRowDelegate final : public QStyledItemDelegate {
    Q_OBJECT

public:
    explicit TransferRowDelegate(QAbstractItemView* view);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;
    // The controls take no text input: nothing is written back.
    void setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const override {}

    const TransferRowFonts& fonts() const { return fonts_; }
    // The parts of `row` at the list's current width.
    TransferRowLayout layout(const TransferListModel& model, int row, const QRect& rect) const;
    // The height of `row` at `width`.
    int height(const TransferListModel& model, int row, int width) const;

Q_SIGNALS:
    // A row's control was used; the job is the one in that row when it was clicked.
    void triggered(const quillmere::UUID& jobID, quillmere::TransferRowAction action);

private:
    const TransferListModel* listModel(const QModelIndex& index) const;
    int rowWidth(const QStyleOptionViewItem& option) const;

    QAbstractItemView* view_;
    TransferRowFonts fonts_;
    mutable TransferDetailHeights detailHeights_{fonts_};
    mutable TransferLineCache lines_;
};

} // namespace quillmere
