/*
 * Creates the shared widgets and layouts of the settings panes, mostly under a parent that then
 * owns them. The helpers build on each other: sheetLayout() uses secondaryText() and divider(),
 * and addFooter() relies on the layout that section() installed. Colours come from palette roles,
 * except the fixed error colour.
 */
#include "QuillmereUI/Settings/SettingsStyle.h"

#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillmere::settings {

QGroupBox* section(const QString& title, QWidget* parent) {
    auto* box = new QGroupBox(title, parent);
    auto* layout = new QVBoxLayout(box);
    layout->setSpacing(8);
    return box;
}

QVBoxLayout* sectionLayout(QGroupBox* section) {
    // The cast holds because section() installs a QVBoxLayout; a group box with another kind of
    // layout must not be passed.
    return static_cast<QVBoxLayout*>(section->layout());
}

// Appends at the end of the layout, so call it after the rows have been added.
void addFooter(QGroupBox* section, const QString& footer) {
    if (!footer.isEmpty()) {
        sectionLayout(section)->addWidget(secondaryText(footer, section));
    }
}

QLabel* secondaryText(const QString& text, QWidget* parent, bool callout) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setForegroundRole(QPalette::PlaceholderText);
    if (callout) {
        QFont font = label->font();
        // A 10 point font becomes 9.2 points.
        font.setPointSizeF(font.pointSizeF() * 0.92);
        label->setFont(font);
    }
    return label;
}

void makeSelectable(QLabel* label) {
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

QColor errorColor() {
    return QColor(0xd0, 0x1c, 0x1c);
}

// Labels from secondaryText() draw with the PlaceholderText role, so setting WindowText alone
// would not show. The chosen colour is put into WindowText and the label is then switched to that
// role, in both cases.
void showAsError(QLabel* label, bool error) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText,
                     error ? errorColor() : QApplication::palette().color(QPalette::PlaceholderText));
    label->setPalette(palette);
    label->setForegroundRole(QPalette::WindowText);
}

QPushButton* smallButton(const QString& title, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    QFont font = button->font();
    font.setPointSizeF(font.pointSizeF() * 0.92);
    button->setFont(font);
    // In a dialog a push button is auto-default and could take Return from the default button;
    // this one stays out of that.
    button->setAutoDefault(false);
    return button;
}

QProgressBar* busyIndicator(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    // An equal minimum and maximum makes Qt show a busy bar without a percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(48, 10);
    return bar;
}

// The labels get their parent when the row is added to a widget's layout.
QHBoxLayout* labelledRow(const QString& label, QLabel* value) {
    auto* row = new QHBoxLayout();
    auto* title = new QLabel(label);
    title->setTextFormat(Qt::PlainText);
    row->addWidget(title);
    row->addStretch(1);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(value);
    return row;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QVBoxLayout* sheetLayout(QDialog* sheet, const QString& title, const QString& subtitle,
                         QLabel** subtitleLabel) {
    sheet->setWindowTitle(title);
    auto* layout = new QVBoxLayout(sheet);
    // No outer margins, so that the divider reaches both edges; the header brings its own.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QVBoxLayout();
    header->setContentsMargins(24, 24, 24, 24);
    header->setSpacing(6);
    auto* heading = new QLabel(title, sheet);
    heading->setTextFormat(Qt::PlainText);
    QFont headingFont = heading->font();
    // A 10 point font gives a 15.5 point heading.
    headingFont.setPointSizeF(headingFont.pointSizeF() * 1.55);
    headingFont.setWeight(QFont::DemiBold);
    heading->setFont(headingFont);
    header->addWidget(heading);
    // The subtitle keeps the normal text size. Its label exists even for an empty subtitle, so the
    // caller can fill it later.
    auto* below = secondaryText(subtitle, sheet, false);
    header->addWidget(below);
    if (subtitleLabel != nullptr) {
        *subtitleLabel = below;
    }
    layout->addLayout(header);
    layout->addWidget(divider(sheet));
    return layout;
}

QIcon themeIcon(const char* name, QStyle::StandardPixmap fallback) {
    return QIcon::fromTheme(QString::fromLatin1(name), QApplication::style()->standardIcon(fallback));
}

} // namespace quillmere::settings
