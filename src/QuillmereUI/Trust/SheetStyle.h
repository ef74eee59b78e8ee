#pragma once

#include <QColor>
#include <QFrame>
#include <QIcon>
#include <QString>
#include <QStyle>

class QLabel;
class QWidget;

namespace quillmere::sheetStyle {

// The looks that the trust sheets and the connection editor share, in one place so both read alike.

// A plain-text label: what it shows is never read as markup.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);
// Dimmed text for labels and notes.
void makeSecondary(QWidget* widget);
// Fonts relative to the application's: a section headline, a smaller callout, a larger title.
void makeHeadline(QWidget* widget);
void makeCallout(QWidget* widget);
void makeTitle(QWidget* widget, int pointSizeDelta);
// A wrapping plain-text label in the callout font and the secondary colour.
QLabel* note(const QString& text, QWidget* parent = nullptr);
// The red, selectable error row under a sheet's content; hidden while it has no text.
QLabel* errorLabel(QWidget* parent = nullptr);
void showError(QLabel* label, const QString& text);

// The theme's icon of that name, or the style's own when the desktop has no icon theme.
QIcon themedIcon(const char* name, QStyle::StandardPixmap fallback, const QWidget* widget);

// A lightly filled box with rounded corners behind a group of widgets.
class RoundedBox final : public QFrame {
public:
    explicit RoundedBox(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace quillmere::sheetStyle
