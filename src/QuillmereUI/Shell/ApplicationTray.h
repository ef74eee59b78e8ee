#pragma once

#include <QObject>
#include <functional>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace quillmere {

// The icon in the desktop's tray that keeps the application reachable while it runs without windows
// (downloads go on): New Window, All Transfers, Quit; a click on the icon brings a window forward. Main
// thread.
class ApplicationTray final : public QObject {
    Q_OBJECT

public:
    struct Actions {
        std::function<void()> newWindow;
        // Empty: no All Transfers item (no such window in this build).
        std::function<void()> allTransfers;
        std::function<void()> quit;
        // A click on the icon itself.
        std::function<void()> activate;
    };

    explicit ApplicationTray(Actions actions, QObject* parent = nullptr);
    ~ApplicationTray() override;

    void show();
    void hide();
    QMenu& menu() const { return *menu_; }
    QSystemTrayIcon& icon() const { return *icon_; }

private:
    std::unique_ptr<QMenu> menu_; // a menu cannot have a QObject parent that is not a widget
    QSystemTrayIcon* icon_;
};

} // namespace quillmere
