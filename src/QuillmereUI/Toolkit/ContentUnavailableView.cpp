/*
 * Lays out a symbol, a title, a description and a row of buttons once, in the constructor, as a
 * column centred between two stretches. Later calls only change what those labels hold or which
 * buttons stand in the row. The labels are the only store: the getters read the texts back from
 * them. The button row keeps a stretch at each end for good, and both adding and clearing buttons
 * rely on that.
 */
#include "QuillmereUI/Toolkit/ContentUnavailableView.h"

#include "QuillmereUI/Toolkit/SymbolIcons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillmere {

namespace {

constexpr int symbolSize = 44;
constexpr int descriptionWidth = 360;

} // namespace

ContentUnavailableView::ContentUnavailableView(QWidget* parent)
    : QWidget(parent), symbol_(new QLabel(this)), title_(new QLabel(this)), description_(new QLabel(this)),
      actions_(new QHBoxLayout) {
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);

    symbol_->setAlignment(Qt::AlignCenter);
    symbol_->setFixedHeight(symbolSize + 8);
    symbol_->setForegroundRole(QPalette::PlaceholderText);

    title_->setObjectName(QStringLiteral("unavailable-title"));
    title_->setTextFormat(Qt::PlainText);
    title_->setAlignment(Qt::AlignCenter);
    title_->setWordWrap(true);
    QFont titleFont = title_->font();
    // Relative to the inherited font, so a 10 pt interface gives a 14 pt title.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    titleFont.setBold(true);
    title_->setFont(titleFont);

    description_->setObjectName(QStringLiteral("unavailable-description"));
    description_->setTextFormat(Qt::PlainText);
    description_->setAlignment(Qt::AlignCenter);
    description_->setWordWrap(true);
    description_->setMaximumWidth(descriptionWidth);
    description_->setForegroundRole(QPalette::PlaceholderText);
    description_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    actions_->setSpacing(8);
    actions_->addStretch();
    actions_->addStretch();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(8);
    column->addStretch();
    column->addWidget(symbol_);
    column->addWidget(title_);
    // A row of its own rather than an aligned item: a layout gives an aligned item its one-line size hint,
    // never the height its wrapped lines need, and the text would be cut after its first line.
    auto* descriptionRow = new QHBoxLayout;
    // The weights 1, 100 and 1 give the text nearly all the width until it reaches its maximum;
    // beyond that the two sides share the rest equally.
    descriptionRow->addStretch(1);
    descriptionRow->addWidget(description_, 100);
    descriptionRow->addStretch(1);
    column->addLayout(descriptionRow);
    column->addSpacing(6);
    column->addLayout(actions_);
    column->addStretch();
}

void ContentUnavailableView::setSymbol(std::string_view symbol) {
    // Colour and pixel ratio are read now and fixed in the pixmap.
    const QColor colour = palette().color(QPalette::PlaceholderText);
    symbol_->setPixmap(symbolIcon(symbol, colour).pixmap(QSize(symbolSize, symbolSize), devicePixelRatioF()));
}

void ContentUnavailableView::setTitle(const QString& title) {
    title_->setText(title);
}

void ContentUnavailableView::setDescription(const QString& description) {
    description_->setText(description);
    // Hidden rather than left blank, so an empty description takes no height.
    description_->setVisible(!description.isEmpty());
}

QString ContentUnavailableView::title() const {
    return title_->text();
}

QString ContentUnavailableView::description() const {
    return description_->text();
}

// An empty row counts 2 items, so the first button goes in at index 1 and the next at index 2:
// buttons stand in the order they were added.
QPushButton* ContentUnavailableView::addAction(const QString& title, bool prominent) {
    auto* button = new QPushButton(title, this);
    button->setDefault(prominent);
    button->setAutoDefault(prominent);
    // Before the closing stretch, so the row stays centred.
    actions_->insertWidget(actions_->count() - 1, button);
    return button;
}

void ContentUnavailableView::clearActions() {
    // Last to first, because a removal shifts the items after it. With two buttons the indices run
    // from 3 to 0, and the stretches at 3 and 0 have no widget and stay.
    for (int index = actions_->count() - 1; index >= 0; --index) {
        if (QWidget* widget = actions_->itemAt(index)->widget()) {
            actions_->removeWidget(widget);
            // Deferred, so a button's own click handler can clear the row.
            widget->deleteLater();
        }
    }
}

} // namespace quillmere
