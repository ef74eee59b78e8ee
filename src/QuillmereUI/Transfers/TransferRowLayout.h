#pragma once

#include "QuillmereUI/Transfers/TransferRowContent.h"

#include <QFont>
#include <QFontMetrics>
#include <QRect>

namespace quillmere {

// The fonts of a transfer row, made from the list's font, and their line heights, measured once.
struct TransferRowFonts {
    QFont title;
    QFont callout;
    QFont caption;

    explicit TransferRowFonts(const QFont& base);
    int titleHeight() const { return titleHeight_; }
    int calloutHeight() const { return calloutHeight_; }
    int captionHeight() const { return captionHeight_; }

private:
    int titleHeight_;
    int calloutHeight_;
    int captionHeight_;
};

class TransferDetailHeights;

// Where each part of a row goes, from its shape alone: the painter and the row's widgets share it, so the
// widgets sit exactly on what is painted. Parts the row lacks are empty rectangles.
struct TransferRowLayout {
    static constexpr int verticalPadding = 10;
    static constexpr int horizontalPadding = 14;
    static constexpr int spacing = 6;
    static constexpr int headlineSpacing = 10;
    static constexpr int kindWidth = 26;
    static constexpr QSize buttonSize{22, 24};
    static constexpr int progressBarHeight = 6;
    static constexpr int noteButtonHeight = 28;

    QRect kind;
    QRect title;
    QRect connection;
    QRect stateButton;
    QRect removeButton;
    QRect statusSymbol;
    QRect status;
    QRect progressBar;
    QRect progressLine;
    QRect folder;
    QRect detail;
    QRect noteButtons;
    int height = 0;

    // The row's parts within `row` (whose height is ignored). The detail's height comes from `heights` when
    // given, else it is measured.
    static TransferRowLayout make(const TransferRowShape& shape, const TransferRowFonts& fonts,
                                  const QRect& row, TransferDetailHeights* heights = nullptr);
    // The height of text wrapped at word boundaries, or anywhere in a word too long for a line.
    static int wrappedHeight(const QString& text, const QFont& font, int width);
};

} // namespace quillmere
