#pragma once

#include <QString>
#include <QWidget>
#include <string_view>

class QLabel;
class QPushButton;
class QHBoxLayout;

namespace quillmere {

// What a view shows in place of content it does not have: a large symbol, a title, a description and a
// row of buttons, centred on the text background colour (an empty folder, a folder that could not be
// opened, an empty transfer list). Every text is plain text, so a server's message shows as written.
class ContentUnavailableView final : public QWidget {
    Q_OBJECT

public:
    explicit ContentUnavailableView(QWidget* parent = nullptr);

    // A symbol name of SymbolIcons.h.
    void setSymbol(std::string_view symbol);
    void setTitle(const QString& title);
    void setDescription(const QString& description);
    QString title() const;
    QString description() const;

    // Appends a button; a prominent one is the default button. Buttons stay until clearActions().
    QPushButton* addAction(const QString& title, bool prominent = false);
    void clearActions();

private:
    QLabel* symbol_;
    QLabel* title_;
    QLabel* description_;
    QHBoxLayout* actions_;
};

} // namespace quillmere
