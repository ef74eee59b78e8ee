#pragma once

#include <QColor>
#include <QIcon>
#include <QString>
#include <QStyle>

class QBoxLayout;
class QDialog;
class QFrame;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace quillmere::settings {

// The few looks the settings window's panes share, so that they read alike: a titled section with an
// optional footer, secondary and callout text, the error colour, icons by theme name with a fallback.

// A section: a group box whose layout the caller fills; `footer` (may be empty) goes below the rows.
QGroupBox* section(const QString& title, QWidget* parent);
QVBoxLayout* sectionLayout(QGroupBox* section);
void addFooter(QGroupBox* section, const QString& footer);

// Wrapping plain text in the secondary colour, in the callout size when `callout`.
QLabel* secondaryText(const QString& text, QWidget* parent, bool callout = true);
// Text the user can select and copy (results, errors, references).
void makeSelectable(QLabel* label);
// The colour of failures; secondary when `error` is false.
void showAsError(QLabel* label, bool error);
QColor errorColor();

// A button with the small control size.
QPushButton* smallButton(const QString& title, QWidget* parent);
// A small indeterminate progress indicator.
QProgressBar* busyIndicator(QWidget* parent);
// A label and its value on one row, the value right-aligned.
QHBoxLayout* labelledRow(const QString& label, QLabel* value);

// A horizontal line between the parts of a sheet.
QFrame* divider(QWidget* parent);
// Lays `sheet` out as a column without margins, topped by its title and the secondary `subtitle`, then a
// divider; the caller adds the rest to the returned layout. The subtitle label is returned for sheets that
// change its text.
QVBoxLayout* sheetLayout(QDialog* sheet, const QString& title, const QString& subtitle,
                         QLabel** subtitleLabel = nullptr);

// The theme's icon of that name, else the style's.
QIcon themeIcon(const char* name, QStyle::StandardPixmap fallback);

} // namespace quillmere::settings
