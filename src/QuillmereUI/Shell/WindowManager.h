#pragma once

// clang-format off
// moc misreads <compare> (from UUID.h) when no other standard header came before it.
#include <QObject>
#include "QuillmereCore/UUID.h"
// clang-format on
#include "QuillmereUI/Shell/ApplicationMenus.h"
#include "QuillmereUI/Shell/WindowOpener.h"

#include <QMainWindow>
#include <QPointer>
#include <QSize>
#include <functional>
#include <map>
#include <string_view>
#include <vector>

class QMainWindow;
class QWidget;

namespace quillmere {

// Opens, finds and raises the application's top-level windows: any number of connection windows, each keyed
// by the UUID that is also its connection instance's identifier, and one All Transfers and one Settings
// window. The windows themselves come from factories that their own code registers; every window is deleted
// when closed and gets the application's menu bar. The system's session restore plays no part: the model's
// window layout brings the last run's windows back. Main thread.
class WindowManager final : public QObject, public WindowOpener {
    Q_OBJECT

public:
    static constexpr QSize connectionWindowSize{1120, 700};
    static constexpr QSize allTransfersSize{560, 650};
    // The All Transfers window's identifier in the window layout.
    static constexpr std::string_view allTransfersIdentifier = "transfers";

    // Each returns a new top-level window, parentless. A widget that is not a QMainWindow is put into one, so
    // that it can carry the menu bar.
    using ConnectionWindowFactory = std::function<QWidget*(const UUID& id)>;
    using WindowFactory = std::function<QWidget*()>;
    // Adds items to a window's menus; runs for every window, those open already included.
    using MenuContributor = std::function<void(const WindowMenus& menus)>;

    explicit WindowManager(ApplicationCommands commands, QObject* parent = nullptr);
    ~WindowManager() override;

    void setConnectionWindowFactory(ConnectionWindowFactory factory);
    void setAllTransfersFactory(WindowFactory factory);
    void setSettingsFactory(WindowFactory factory);
    void addMenuContributor(MenuContributor contributor);

    // Raises the connection window of this identifier, or opens one for it.
    void openConnectionWindow(const UUID& id) override;
    // Opens a connection window with a new random identifier.
    void openNewConnectionWindow();
    // Raise or open the single windows; nothing when no factory is registered.
    void openAllTransfers() override;
    void openSettings();
    bool hasAllTransfers() const { return static_cast<bool>(allTransfersFactory_); }
    // The connection window (or a widget in it) now stands for `id`: restoration gave it a saved identity.
    void rekeyConnectionWindow(QWidget* window, const UUID& id) override;

    // Another start of the application asked to be shown: raises the window that was active last, or opens a
    // connection window when none is open.
    void activate();

    std::size_t windowCount() const { return windows_.size(); }
    QMainWindow* connectionWindow(const UUID& id) const;
    std::vector<UUID> connectionWindowIDs() const;
    QMainWindow* allTransfersWindow() const { return allTransfers_; }
    QMainWindow* settingsWindow() const { return settings_; }
    // The window that was active last, else the one opened last; null without windows.
    QMainWindow* lastActiveWindow() const;

    // Closes and deletes every window (after the event loop has ended).
    void closeAllWindows();

Q_SIGNALS:
    void windowOpened(QMainWindow* window);
    // The last of the windows has gone.
    void lastWindowClosed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Window {
        QMainWindow* window;
        std::vector<WindowMenus> menus;
    };
    // Makes `content` a managed top-level window, sized `size` unless it chose a size, and shows it.
    QMainWindow* adopt(QWidget* content, QSize size);
    void forget(QObject* window);
    static void raise(QMainWindow* window);

    const ApplicationCommands commands_;
    ConnectionWindowFactory connectionFactory_;
    WindowFactory allTransfersFactory_;
    WindowFactory settingsFactory_;
    std::vector<MenuContributor> contributors_;

    // In the order they were opened.
    std::vector<Window> windows_;
    std::map<UUID, QMainWindow*> connectionWindows_;
    QPointer<QMainWindow> allTransfers_;
    QPointer<QMainWindow> settings_;
    QPointer<QMainWindow> lastActive_;
};

} // namespace quillmere
