#pragma once

#include <functional>

class QMainWindow;
class QMenu;
class QMenuBar;
class QWidget;

namespace quillmere {

// What the menu items every window shares do.
struct ApplicationCommands {
    // Empty: Settings… is disabled (the window manager sets it when a settings window can be made).
    std::function<void()> openSettings;
    std::function<void()> quit;
    // Empty: no "Check for Updates…" item; this build ships no updater.
    std::function<void()> checkForUpdates;
};

// The menus of one window's menu bar, for those who add their items to it (the transfer commands add theirs
// to File and Window).
struct WindowMenus {
    QMainWindow& window;
    QMenuBar& bar;
    QMenu& file;
    QMenu& windowMenu;
    QMenu& help;
};

// Gives `window` the application's menu bar: File (Settings… Ctrl+,, Close Window Ctrl+W, Quit Ctrl+Q),
// Window (empty here, hidden until someone adds to it) and Help (About Quillmere, then Check for Updates…
// when there is an updater). Main thread.
WindowMenus installApplicationMenus(QMainWindow& window, const ApplicationCommands& commands);

// Shows or hides the Window menu by whether it holds anything.
void updateWindowMenuVisibility(const WindowMenus& menus);

// The About box, window-modal on `parent`.
void showAboutBox(QWidget* parent);

} // namespace quillmere
