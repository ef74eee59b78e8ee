/*
 * Lays out one transfer row from top to bottom. make() keeps a running y, places each part at it
 * and moves it on by that part's height and a gap; what remains at the end becomes the row's
 * height. Line heights come from TransferRowFonts, and the detail text's height from the given
 * cache or from wrappedHeight(). Nothing is painted here and no state is kept between calls.
 */
#include "QuillmereUI/Transfers/TransferRowLayout.h"

#include "QuillmereUI/Transfers/TransferDetailHeights.h"

#include <QTextLayout>
#include <QTextOption>
#include <algorithm>
#include <cmath>

namespace quillmere {

namespace {

// A QFont has its size in points or in pixels, and pointSizeF() is not positive for one set in
// pixels. Pixel sizes are whole numbers of at least 1: 13 pixels at 0.86 make 11.18, so 11.
QFont scaled(QFont font, double factor, QFont::Weight weight = QFont::Normal) {
    if (font.pointSizeF() > 0) {
        font.setPointSizeF(font.pointSizeF() * factor);
    } else {
        font.setPixelSize(std::max(1, static_cast<int>(std::lround(font.pixelSize() * factor))));
    }
    font.setWeight(weight);
    return font;
}

} // namespace

// The heights are measured from the finished fonts, which works because the struct declares the
// fonts before the heights: members are initialised in the order of declaration.
TransferRowFonts::TransferRowFonts(const QFont& base)
    : title(scaled(base, 1.0, QFont::DemiBold)), callout(scaled(base, 0.93)), caption(scaled(base, 0.86)),
      titleHeight_(QFontMetrics(title).height()), calloutHeight_(QFontMetrics(callout).height()),
      captionHeight_(QFontMetrics(caption).height()) {}

int TransferRowLayout::wrappedHeight(const QString& text, const QFont& font, int width) {
    if (text.isEmpty() || width <= 0) {
        return 0;
    }
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    double height = 0;
    // createLine() gives an invalid line once the text is used up. The width must be set before
    // the height is read, since it decides how much text the line takes.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        height += line.height();
    }
    layout.endLayout();
    // Rounded up, so a fraction of a pixel does not cut the last line.
    return static_cast<int>(std::ceil(height));
}

TransferRowLayout TransferRowLayout::make(const TransferRowShape& shape, const TransferRowFonts& fonts,
                                          const QRect& row, TransferDetailHeights* heights) {
    TransferRowLayout layout;
    const int left = row.left() + horizontalPadding;
    const int width = std::max(0, row.width() - 2 * horizontalPadding);
    // One past the last pixel, unlike QRect::right(), which is the last pixel inside.
    const int right = left + width;
    int y = row.top() + verticalPadding;

    // Headline: kind symbol, title block, the two buttons at the end.
    const int titleHeight = fonts.titleHeight();
    const int connectionHeight = shape.connectionLine ? fonts.calloutHeight() : 0;
    const int block = titleHeight + (shape.connectionLine ? 3 + connectionHeight : 0);
    // The tallest of the three sets the height and the others are centred in it. With a title of
    // 18 and a connection line of 16, the block is 18 + 3 + 16 = 37: the symbol starts 5 below the
    // top and the buttons 6.
    const int headline = std::max({kindWidth, buttonSize.height(), block});
    layout.kind = QRect(left, y + (headline - kindWidth) / 2, kindWidth, kindWidth);
    layout.removeButton =
        QRect(QPoint(right - buttonSize.width(), y + (headline - buttonSize.height()) / 2), buttonSize);
    layout.stateButton = layout.removeButton.translated(-(buttonSize.width() + headlineSpacing), 0);
    const int titleLeft = layout.kind.right() + 1 + headlineSpacing;
    // In a narrow row the title shrinks to nothing before its width could turn negative.
    const int titleWidth = std::max(0, layout.stateButton.left() - headlineSpacing - titleLeft);
    const int blockTop = y + (headline - block) / 2;
    layout.title = QRect(titleLeft, blockTop, titleWidth, titleHeight);
    if (shape.connectionLine) {
        layout.connection = QRect(titleLeft, blockTop + titleHeight + 3, titleWidth, connectionHeight);
    }
    y += headline + spacing;

    const int callout = fonts.calloutHeight();
    layout.statusSymbol = QRect(left, y + (callout - 14) / 2, 14, 14);
    layout.status = QRect(left + 14 + spacing, y, std::max(0, width - 14 - spacing), callout);
    y += callout + spacing;

    if (shape.progressBar) {
        layout.progressBar = QRect(left, y, width, progressBarHeight);
        y += progressBarHeight + spacing;
    }
    if (shape.progressLine) {
        layout.progressLine = QRect(left, y, width, callout);
        y += callout + spacing;
    }

    const int folderHeight = fonts.captionHeight() + 6;
    layout.folder = QRect(left, y, width, folderHeight);
    // No gap is added after the folder: the optional parts below each add their own in front, so
    // the last part is followed by the vertical padding alone.
    y += folderHeight;

    if (shape.detail) {
        // Measured at the width the detail's rectangle gets; another width would wrap into a
        // different number of lines.
        const int measured =
            heights != nullptr ? heights->height(*shape.detail, shape.detailSelectable, width)
                               : wrappedHeight(QString::fromStdString(*shape.detail),
                                               shape.detailSelectable ? fonts.callout : fonts.caption, width);
        const int detailHeight = measured + 2;
        y += spacing;
        layout.detail = QRect(left, y, width, detailHeight);
        y += detailHeight;
    }
    if (shape.noteButtons > 0) {
        y += spacing;
        layout.noteButtons = QRect(left, y, width, noteButtonHeight);
        y += noteButtonHeight;
    }
    // y started at the row's top, so taking that off gives a height that does not depend on where
    // the row lies.
    layout.height = y + verticalPadding - row.top();
    return layout;
}

} // namespace quillmere
