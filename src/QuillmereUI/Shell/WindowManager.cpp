/*
 * Keeps the list of open top-level windows and the lookups into it. The open methods raise an
 * existing window or pass a factory's widget to adopt(), which adds menus, registers the window
 * and shows it. When a window is destroyed, forget() takes it out of the list and the identifier
 * map, and reports when none is left. Factories and menu contributors are stored callbacks, so
 * what is registered decides what can open.
 */
#include "QuillmereUI/Shell/WindowManager.h"

#include <QEvent>
#include <QMainWindow>
#include <algorithm>

namespace quillmere {

WindowManager::WindowManager(ApplicationCommands commands, QObject* parent)
    : QObject(parent), commands_(std::move(commands)) {}

WindowManager::~WindowManager() {
    closeAllWindows();
}

void WindowManager::setConnectionWindowFactory(ConnectionWindowFactory factory) {
    connectionFactory_ = std::move(factory);
}

void WindowManager::setAllTransfersFactory(WindowFactory factory) {
    allTransfersFactory_ = std::move(factory);
}

void WindowManager::setSettingsFactory(WindowFactory factory) {
    settingsFactory_ = std::move(factory);
}

void WindowManager::addMenuContributor(MenuContributor contributor) {
    // Windows already open get the items here; later ones get them in adopt(), from the stored
    // list.
    for (const Window& window : windows_) {
        for (const WindowMenus& menus : window.menus) {
            contributor(menus);
            updateWindowMenuVisibility(menus);
        }
    }
    contributors_.push_back(std::move(contributor));
}

void WindowManager::openConnectionWindow(const UUID& id) {
    if (QMainWindow* open = connectionWindow(id)) {
        raise(open);
        return;
    }
    if (!connectionFactory_) {
        return;
    }
    // adopt() emits windowOpened before the map entry below exists, so a directly connected slot
    // cannot yet find the window by its identifier.
    QMainWindow* window = adopt(connectionFactory_(id), connectionWindowSize);
    connectionWindows_[id] = window;
}

void WindowManager::openNewConnectionWindow() {
    openConnectionWindow(UUID::random());
}

void WindowManager::openAllTransfers() {
    // The QPointer turns null when the window is deleted, so the next call after a close builds a
    // new one.
    if (allTransfers_) {
        raise(allTransfers_);
    } else if (allTransfersFactory_) {
        allTransfers_ = adopt(allTransfersFactory_(), allTransfersSize);
    }
}

void WindowManager::openSettings() {
    if (settings_) {
        raise(settings_);
    } else if (settingsFactory_) {
        // A default QSize is invalid, so adopt() leaves the window at the size it came with.
        settings_ = adopt(settingsFactory_(), QSize());
    }
}

void WindowManager::rekeyConnectionWindow(QWidget* widget, const UUID& id) {
    auto* window = qobject_cast<QMainWindow*>(widget != nullptr ? widget->window() : nullptr);
    if (window == nullptr) {
        return;
    }
    // Drops the window's old key first, so that it is found under one identifier only.
    std::erase_if(connectionWindows_, [window](const auto& entry) { return entry.second == window; });
    connectionWindows_[id] = window;
}

void WindowManager::activate() {
    if (QMainWindow* window = lastActiveWindow()) {
        raise(window);
    } else {
        openNewConnectionWindow();
    }
}

QMainWindow* WindowManager::connectionWindow(const UUID& id) const {
    const auto found = connectionWindows_.find(id);
    return found == connectionWindows_.end() ? nullptr : found->second;
}

std::vector<UUID> WindowManager::connectionWindowIDs() const {
    std::vector<UUID> ids;
    for (const auto& [id, window] : connectionWindows_) {
        ids.push_back(id);
    }
    return ids;
}

QMainWindow* WindowManager::lastActiveWindow() const {
    if (lastActive_) {
        return lastActive_;
    }
    return windows_.empty() ? nullptr : windows_.back().window;
}

void WindowManager::closeAllWindows() {
    while (!windows_.empty()) {
        QMainWindow* window = windows_.back().window;
        // Forgetting first shrinks the list, which ends the loop, and means lastWindowClosed is
        // emitted while the last window still exists.
        forget(window);
        delete window;
    }
}

bool WindowManager::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::WindowActivate) {
        lastActive_ = qobject_cast<QMainWindow*>(watched);
    }
    return QObject::eventFilter(watched, event);
}

QMainWindow* WindowManager::adopt(QWidget* content, QSize size) {
    auto* window = qobject_cast<QMainWindow*>(content);
    if (window == nullptr) {
        window = new QMainWindow();
        window->setWindowTitle(content->windowTitle());
        window->setWindowIcon(content->windowIcon());
        // The title was copied once above; this keeps the wrapper following later changes. The
        // icon stays as copied.
        connect(content, &QWidget::windowTitleChanged, window, &QWidget::setWindowTitle);
        window->setCentralWidget(content);
        content->show();
    }
    window->setAttribute(Qt::WA_DeleteOnClose);
    if (size.isValid()) {
        window->resize(size);
    }
    Window managed{window, {}};
    ApplicationCommands commands = commands_;
    // Decided per window, when it is opened: a window adopted before the settings factory is
    // registered keeps a null command.
    commands.openSettings = settingsFactory_ ? std::function<void()>([this] { openSettings(); }) : nullptr;
    const WindowMenus menus = installApplicationMenus(*window, commands);
    for (const MenuContributor& contributor : contributors_) {
        contributor(menus);
    }
    updateWindowMenuVisibility(menus);
    managed.menus.push_back(menus);
    // Registered before show() and windowOpened, so whatever they trigger already finds the window
    // in the list.
    windows_.push_back(std::move(managed));

    window->installEventFilter(this);
    connect(window, &QObject::destroyed, this, &WindowManager::forget);
    window->show();
    Q_EMIT windowOpened(window);
    return window;
}

void WindowManager::forget(QObject* object) {
    // Compares addresses only: when called from destroyed, the object is no longer a QMainWindow
    // and a qobject_cast would fail.
    const auto found = std::find_if(windows_.begin(), windows_.end(),
                                    [object](const Window& window) { return window.window == object; });
    if (found == windows_.end()) {
        return;
    }
    // Cuts the destroyed connection, so the delete in closeAllWindows() does not call back here.
    disconnect(found->window, nullptr, this, nullptr);
    windows_.erase(found);
    std::erase_if(connectionWindows_, [object](const auto& entry) { return entry.second == object; });
    if (windows_.empty()) {
        Q_EMIT lastWindowClosed();
    }
}

void WindowManager::raise(QMainWindow* window) {
    // Clears just the minimized bit, so a minimized window that was maximized (1 | 2 = 3) comes
    // back maximized (2).
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

} // namespace quillmere
