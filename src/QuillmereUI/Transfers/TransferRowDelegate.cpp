/*
 * Draws the static part of a transfer row and lays its live controls on top. Sizing, painting and
 * placing the controls each ask layout() for the row's parts, so the three agree as long as they
 * pass the same width. Painting takes the model's content, the row's layout and the colours for
 * its selection state, and hands them to the small drawing helpers. Clicks travel the other way:
 * an editor reports an action, and the delegate adds the job's id and emits both. The detail
 * heights and the line cache are mutable because const methods work with them.
 */
#include "QuillmereUI/Transfers/TransferRowDelegate.h"

#include "QuillmereUI/Toolkit/FocusRingStyle.h"
#include "QuillmereUI/Transfers/TransferListModel.h"
#include "QuillmereUI/Transfers/TransferSymbols.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QItemSelectionModel>
#include <QPainter>
#include <QPersistentModelIndex>
#include <QTextLayout>
#include <QTextOption>
#include <cmath>

namespace quillmere {

namespace {

using Tint = TransferRowContent::Tint;

struct Colors {
    QColor text;
    QColor secondary;
    QColor accent;
    QColor separator;
};

Colors colorsFor(const QStyleOptionViewItem& option) {
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    const QPalette& palette = option.palette;
    Colors colors;
    colors.text = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    // Secondary text is the main text at 62 percent opacity, so it follows the selection's text
    // colour without a palette role of its own.
    colors.secondary = colors.text;
    colors.secondary.setAlphaF(0.62f);
    colors.accent = selected ? colors.text : palette.color(QPalette::Highlight);
    colors.separator = palette.color(QPalette::Text);
    colors.separator.setAlphaF(0.12f);
    return colors;
}

// On a selected row each tint gives way to the selection's text colour, since orange or green
// could be hard to read on the highlight.
QColor tintColor(Tint tint, const Colors& colors, bool selected) {
    if (selected) {
        return colors.text;
    }
    switch (tint) {
    case Tint::accent:
        return colors.accent;
    case Tint::orange:
        return QColor(0xd9, 0x6c, 0x00);
    case Tint::green:
        return QColor(0x2e, 0x9e, 0x44);
    case Tint::secondary:
        break;
    }
    return colors.secondary;
}

// One line of a row. Server texts carry no direction of their own here: each line is a paragraph of the
// list's direction, as the cells of the remote table are, so a name reads alike in both.
void drawLine(QPainter& painter, TransferLineCache& lines, const QStyleOptionViewItem& row, const QRect& area,
              const QFont& font, const QColor& color, const QString& text, Qt::TextElideMode elide,
              Qt::Alignment alignment = Qt::AlignLeft) {
    if (area.isEmpty() || text.isEmpty()) {
        return;
    }
    const QStaticText& line = lines.line(text, font, area.width(), elide, row.direction);
    const QSizeF size = line.size();
    const double x =
        alignment.testFlag(Qt::AlignRight) ? area.left() + area.width() - size.width() : area.left();
    const double y = area.top() + (area.height() - size.height()) / 2;
    painter.setFont(font);
    painter.setPen(color);
    painter.drawStaticText(QPointF(x, y), line);
}

// Lays the text out afresh on each call and stacks the lines by their own heights. Nothing here
// clips to the area, so the layout must have reserved enough height for the same font and width.
void drawWrapped(QPainter& painter, const QStyleOptionViewItem& row, const QRect& area, const QFont& font,
                 const QColor& color, const QString& text) {
    QTextLayout layout(text, font);
    QTextOption option;
    // A long path or name without spaces breaks inside the word instead of running past the area's
    // edge.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(row.direction);
    layout.setTextOption(option);
    layout.beginLayout();
    double y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(area.width());
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    painter.setPen(color);
    layout.draw(&painter, area.topLeft());
}

void drawProgress(QPainter& painter, const QRect& area, double fraction, const QColor& tint,
                  const QColor& track) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const double radius = area.height() / 2.0;
    painter.setBrush(track);
    painter.drawRoundedRect(QRectF(area), radius, radius);
    if (fraction > 0) {
        QRectF filled(area);
        // The fill is at least as wide as it is high, so its round ends keep their shape: in a bar
        // 200 by 4, a fraction of 0.01 would give 2 and is widened to 4. A fraction of 0 leaves
        // the bare track.
        filled.setWidth(std::max(area.height() * 1.0, area.width() * fraction));
        painter.setBrush(tint);
        painter.drawRoundedRect(filled, radius, radius);
    }
    painter.restore();
}

} // namespace

// The view is also the parent, so the delegate is deleted with it. The detail heights are built
// from fonts_, which must therefore stay declared before them.
TransferRowDelegate::TransferRowDelegate(QAbstractItemView* view)
    : QStyledItemDelegate(view), view_(view), fonts_(view->font()) {}

// Null for an invalid index or a model of another kind, such as a proxy; the callers test for it
// before use.
const TransferListModel* TransferRowDelegate::listModel(const QModelIndex& index) const {
    return qobject_cast<const TransferListModel*>(index.model());
}

int TransferRowDelegate::rowWidth(const QStyleOptionViewItem& option) const {
    // The list has one column as wide as its viewport; a size asked for before layout has no rectangle yet.
    return option.rect.width() > 0 ? option.rect.width() : view_->viewport()->width();
}

// Asks the job, not its content, so the list can size rows that were never painted without making
// their texts.
TransferRowLayout TransferRowDelegate::layout(const TransferListModel& model, int row,
                                              const QRect& rect) const {
    return TransferRowLayout::make(transferRowShape(model.job(row), model.showsConnections()), fonts_, rect,
                                   &detailHeights_);
}

int TransferRowDelegate::height(const TransferListModel& model, int row, int width) const {
    return layout(model, row, QRect(0, 0, width, 0)).height;
}

QSize TransferRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const TransferListModel* model = listModel(index);
    if (model == nullptr) {
        return QStyledItemDelegate::sizeHint(option, index);
    }
    const int width = rowWidth(option);
    return {width, height(*model, index.row(), width)};
}

void TransferRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    const TransferListModel* model = listModel(index);
    if (model == nullptr) {
        return;
    }
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    background.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &background, painter, widget);
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    // Styles that highlight only an item's text leave a painted row's selection unmarked, and its texts,
    // drawn in the selection's text colour, unreadable: the row is filled as a whole.
    if (selected && style->styleHint(QStyle::SH_ItemView_ShowDecorationSelected, &background, widget) == 0) {
        const QPalette::ColorGroup group =
            option.state.testFlag(QStyle::State_Active) ? QPalette::Active : QPalette::Inactive;
        painter->fillRect(option.rect, option.palette.brush(group, QPalette::Highlight));
    }

    const int row = index.row();
    const TransferRowContent content = model->content(row);
    const TransferRowLayout parts = layout(*model, row, option.rect);
    const Colors colors = colorsFor(option);
    painter->save();

    const QRect kind = parts.kind.adjusted(2, 2, -2, -2);
    paintTransferSymbol(*painter, kind,
                        content.isFolder ? QStringLiteral("folder.fill") : QStringLiteral("doc"),
                        content.isFolder ? colors.accent : colors.secondary);
    drawLine(*painter, lines_, option, parts.title, fonts_.title, colors.text, content.title,
             Qt::ElideMiddle);
    if (content.connectionName) {
        drawLine(*painter, lines_, option, parts.connection, fonts_.callout, colors.secondary,
                 *content.connectionName, Qt::ElideRight);
    }

    const QColor tint = tintColor(content.tint, colors, selected);
    const QColor cut = selected ? option.palette.color(QPalette::Highlight) : QColor(Qt::white);
    paintTransferSymbol(*painter, parts.statusSymbol, content.stateSymbol, tint, cut);
    drawLine(*painter, lines_, option, parts.status, fonts_.callout, colors.secondary, content.status,
             Qt::ElideMiddle);

    // An empty rectangle means the row has no such part. A bar without a known progress shows its
    // track alone, as the fraction falls back to 0.
    if (!parts.progressBar.isEmpty()) {
        QColor track = colors.text;
        track.setAlphaF(0.12f);
        drawProgress(*painter, parts.progressBar, content.progress.value_or(0), tint, track);
    }
    if (!parts.progressLine.isEmpty()) {
        // The rate keeps its full width; the byte text gives way.
        int rateWidth = 0;
        if (!content.rate.isEmpty()) {
            // Measured with the same text, font, width and direction as the drawing below, so the
            // space kept free is the space used. Rounding up keeps a fraction of a pixel from
            // overlapping.
            const QStaticText& rate = lines_.line(content.rate, fonts_.callout, parts.progressLine.width(),
                                                  Qt::ElideNone, option.direction);
            rateWidth = static_cast<int>(std::ceil(rate.size().width()));
        }
        QRect bytes = parts.progressLine;
        // In a line that starts at 0 and is 200 wide, a rate 50 wide starts at 150; the byte
        // text's right edge becomes 199 - 50 - 4 = 145, which leaves 4 pixels between them.
        bytes.setRight(parts.progressLine.right() - rateWidth - 4);
        drawLine(*painter, lines_, option, bytes, fonts_.callout, colors.secondary, content.bytes,
                 Qt::ElideRight);
        drawLine(*painter, lines_, option, parts.progressLine, fonts_.callout, colors.secondary, content.rate,
                 Qt::ElideNone, Qt::AlignRight);
    }
    // Selectable detail belongs to the row's editor; painting it here as well would show it twice.
    if (!content.detail.isEmpty() && !content.detailSelectable) {
        drawWrapped(*painter, option, parts.detail, fonts_.caption, colors.secondary, content.detail);
    }

    painter->setPen(colors.separator);
    painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
    // The list's keyboard focus, on its current row: a ring that shows on a selected row as on any other,
    // in every style (the item views' own focus mark is faint or missing in some).
    if (option.state.testFlag(QStyle::State_HasFocus)) {
        FocusRingStyle::drawFocusRing(*painter, QRectF(option.rect).adjusted(1, 1, -1, -1),
                                      selected ? colors.text : option.palette.color(QPalette::Highlight));
    }
    painter->restore();
}

// Only makes the controls and connects them; setEditorData fills them. If the row is removed
// before the click, the persistent index turns invalid, its model is null and nothing is emitted.
QWidget* TransferRowDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                           const QModelIndex& index) const {
    auto* editor = new TransferRowEditor(parent);
    // Qt makes editors in a const function; reporting a click is no change of the delegate.
    auto* self = const_cast<TransferRowDelegate*>(this);
    // The row may move before a click: the job is read from the row's persistent index at click time.
    connect(editor, &TransferRowEditor::triggered, self,
            [self, row = QPersistentModelIndex(index)](TransferRowAction action) {
                if (const TransferListModel* model = self->listModel(row);
                    model != nullptr && row.isValid()) {
                    Q_EMIT self->triggered(model->job(row.row()).id, action);
                }
            });
    return editor;
}

void TransferRowDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    auto* row = qobject_cast<TransferRowEditor*>(editor);
    const TransferListModel* model = listModel(index);
    if (row == nullptr || model == nullptr) {
        return;
    }
    // For an editor whose size is still empty the viewport's width is used, since rowWidth gets an
    // option without a rectangle. The origin is 0, 0 because the controls are placed in the
    // editor's own coordinates.
    const QRect local(QPoint(0, 0), editor->size().isEmpty() ? QSize(rowWidth({}), 0) : editor->size());
    const QItemSelectionModel* selection = view_->selectionModel();
    row->setSelected(selection != nullptr && selection->isSelected(index));
    row->show(model->content(index.row()), layout(*model, index.row(), local), fonts_);
}

void TransferRowDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                               const QModelIndex& index) const {
    // The geometry goes first: setEditorData reads the editor's size to lay out the controls,
    // which must be placed again whenever the width changes.
    editor->setGeometry(option.rect);
    setEditorData(editor, index);
}

} // namespace quillmere
