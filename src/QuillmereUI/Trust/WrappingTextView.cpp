/*
 * Shows a text at the height its wrapped lines need and, under a line limit, replaces its middle
 * with an ellipsis. The full text is kept apart from the document, which holds just the shown
 * form, so each new width is fitted from the original and a widened view regains what it had lost.
 * Line counting and height measuring work on temporary layouts with the same font and wrapping,
 * which lets the layout ask for heights without disturbing what is on screen.
 */
#include "QuillmereUI/Trust/WrappingTextView.h"

#include <QAbstractTextDocumentLayout>
#include <QResizeEvent>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <cmath>

namespace quillmere {

namespace {

constexpr int preferredWidth = 320;

QTextOption wrappingOption() {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

// A cut that keeps `kept` characters, the larger half from the beginning, never splitting a surrogate pair.
QString middleCut(const QString& text, qsizetype kept) {
    // An odd count gives the extra character to the head: keeping 5 of "abcdefghij" takes 3 and 2,
    // giving "abc…ij".
    qsizetype head = (kept + 1) / 2;
    qsizetype tail = kept - head;
    // A head ending in a high surrogate would lose its partner to the cut, so that half is dropped
    // too. The tail below does the same from its side, and the result may thus keep fewer
    // characters than asked.
    if (head > 0 && head < text.size() && text.at(head - 1).isHighSurrogate()) {
        --head;
    }
    qsizetype tailStart = text.size() - tail;
    if (tailStart > 0 && tailStart < text.size() && text.at(tailStart).isLowSurrogate()) {
        ++tailStart;
    }
    return text.left(head) + QChar(0x2026) + text.mid(tailStart);
}

} // namespace

WrappingTextView::WrappingTextView(QString text, int maximumLines, QWidget* parent)
    : QTextEdit(parent), fullText_(std::move(text)), maximumLines_(maximumLines) {
    setReadOnly(true);
    setAcceptRichText(false);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setTabChangesFocus(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setLineWrapMode(QTextEdit::WidgetWidth);
    // textHeight() measures with a zero margin as well; a margin here would make the text taller
    // than the height reported for it.
    document()->setDocumentMargin(0);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QTextEdit { background: transparent; }"));
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Makes layouts ask heightForWidth() for the height instead of relying on the size hint's.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setPlainText(fullText_);
}

void WrappingTextView::setFullText(QString text) {
    if (text == fullText_) {
        return;
    }
    fullText_ = std::move(text);
    setPlainText(width() > 0 ? fittingText(textWidth(width())) : fullText_);
    updateGeometry();
}

int WrappingTextView::textWidth(int widgetWidth) const {
    const QMargins margins = contentsMargins();
    // At least 1, so that margins wider than the widget do not give a zero or negative wrapping
    // width.
    return std::max(1, widgetWidth - margins.left() - margins.right());
}

int WrappingTextView::lineCount(const QString& text, int width) const {
    QTextLayout layout(text, font());
    layout.setTextOption(wrappingOption());
    int lines = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        ++lines;
    }
    layout.endLayout();
    return std::max(lines, 1);
}

int WrappingTextView::textHeight(const QString& text, int width) const {
    QTextDocument measure;
    measure.setDefaultFont(font());
    measure.setDocumentMargin(0);
    measure.setDefaultTextOption(wrappingOption());
    measure.setPlainText(text);
    measure.setTextWidth(width);
    return static_cast<int>(std::ceil(measure.size().height()));
}

// Bisects on the number of characters kept. `fits` is a count taken to fit and `tooLong` one known
// not to, until they are neighbours. If 6 of 10 characters fit, the tries are 5 (fits), 7 (too
// long) and 6 (fits), and 6 is used. When no try fits, the result is the ellipsis alone.
QString WrappingTextView::fittingText(int width) const {
    if (maximumLines_ <= 0 || lineCount(fullText_, width) <= maximumLines_) {
        return fullText_;
    }
    qsizetype fits = 0;
    qsizetype tooLong = fullText_.size();
    while (tooLong - fits > 1) {
        const qsizetype kept = (fits + tooLong) / 2;
        if (lineCount(middleCut(fullText_, kept), width) <= maximumLines_) {
            fits = kept;
        } else {
            tooLong = kept;
        }
    }
    return middleCut(fullText_, fits);
}

int WrappingTextView::heightForWidth(int width) const {
    const int available = textWidth(width);
    const QMargins margins = contentsMargins();
    return textHeight(fittingText(available), available) + margins.top() + margins.bottom();
}

QSize WrappingTextView::sizeHint() const {
    return {preferredWidth, heightForWidth(preferredWidth)};
}

QSize WrappingTextView::minimumSizeHint() const {
    return {fontMetrics().averageCharWidth() * 8, fontMetrics().lineSpacing()};
}

void WrappingTextView::resizeEvent(QResizeEvent* event) {
    QTextEdit::resizeEvent(event);
    // updateGeometry() below can bring another resize in which just the height differs. Stopping
    // here when the width is unchanged ends that cycle.
    if (event->size().width() == laidOutWidth_) {
        return;
    }
    laidOutWidth_ = event->size().width();
    const QString shown = fittingText(textWidth(laidOutWidth_));
    // Setting the text again would drop the user's selection, so an unchanged form is left alone.
    if (shown != toPlainText()) {
        setPlainText(shown);
    }
    updateGeometry();
}

} // namespace quillmere
