/*
 * Builds plain-text labels, picks icons and paints a tinted box. The style helpers copy the
 * widget's current font or palette, alter the copy and set it back, so they stack, and repeating a
 * size change compounds it. The label makers layer these helpers on one plain label.
 */
#include "QuillmereUI/Trust/SheetStyle.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPalette>

namespace quillmere::sheetStyle {

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Without a fixed format, QLabel guesses from the text whether it is rich text.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

void makeSecondary(QWidget* widget) {
    QPalette palette = widget->palette();
    // The dimmed shade is read from the widget's own palette, so it suits light and dark themes
    // alike.
    const QColor dimmed = palette.color(QPalette::PlaceholderText);
    palette.setColor(QPalette::WindowText, dimmed);
    palette.setColor(QPalette::Text, dimmed);
    widget->setPalette(palette);
}

void makeHeadline(QWidget* widget) {
    QFont font = widget->font();
    font.setBold(true);
    widget->setFont(font);
}

void makeCallout(QWidget* widget) {
    QFont font = widget->font();
    // A 10 pt font becomes 9.2 pt; a second call would give about 8.46 pt.
    font.setPointSizeF(font.pointSizeF() * 0.92);
    widget->setFont(font);
}

void makeTitle(QWidget* widget, int pointSizeDelta) {
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() + pointSizeDelta);
    font.setWeight(QFont::DemiBold);
    widget->setFont(font);
}

QLabel* note(const QString& text, QWidget* parent) {
    QLabel* label = plainLabel(text, parent);
    label->setWordWrap(true);
    makeCallout(label);
    makeSecondary(label);
    return label;
}

QLabel* errorLabel(QWidget* parent) {
    QLabel* label = plainLabel(QString(), parent);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    makeCallout(label);
    QPalette palette = label->palette();
    // QLabel draws its text in the WindowText role by default.
    palette.setColor(QPalette::WindowText, QColor(0xd7, 0x26, 0x1e));
    label->setPalette(palette);
    label->setVisible(false);
    return label;
}

void showError(QLabel* label, const QString& text) {
    label->setText(text);
    // Empty text hides the row, so clearing an error also frees its space in a layout.
    label->setVisible(!text.isEmpty());
}

QIcon themedIcon(const char* name, QStyle::StandardPixmap fallback, const QWidget* widget) {
    const QIcon themed = QIcon::fromTheme(QString::fromLatin1(name));
    return themed.isNull() ? widget->style()->standardIcon(fallback, nullptr, widget) : themed;
}

RoundedBox::RoundedBox(QWidget* parent) : QFrame(parent) {
    setFrameShape(QFrame::NoFrame);
}

void RoundedBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = palette().color(QPalette::WindowText);
    // 20 of 255 is about 8% opacity, a faint tint of the text colour over the background.
    fill.setAlpha(20);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(rect(), 8, 8);
}

} // namespace quillmere::sheetStyle
