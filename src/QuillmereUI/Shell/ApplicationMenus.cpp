/*
 * Builds a main window's menu bar and the About box. Each item gets an object name, a shortcut and
 * a function to run, and the bar is handed to the window, which owns it from then on. The caller
 * receives references to the menus to add further items, after which the Window menu's visibility
 * has to be worked out again.
 */
#include "QuillmereUI/Shell/ApplicationMenus.h"

#include "QuillmereUI/Shell/ApplicationIcon.h"
#include "QuillmereUI/Toolkit/AlertWidth.h"

#include <QAction>
#include <QCoreApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>

namespace quillmere {

namespace {

// The menu owns the returned action. The function is stored in the connection, which ends with the
// item, and an empty one makes the item do nothing.
QAction* addItem(QMenu& menu, const QString& title, const char* name, const QKeySequence& shortcut,
                 std::function<void()> action) {
    QAction* item = menu.addAction(title);
    item->setObjectName(QString::fromLatin1(name));
    item->setShortcut(shortcut);
    QObject::connect(item, &QAction::triggered, item, [action = std::move(action)] {
        if (action) {
            action();
        }
    });
    return item;
}

} // namespace

WindowMenus installApplicationMenus(QMainWindow& window, const ApplicationCommands& commands) {
    auto* bar = new QMenuBar(&window);
    bar->setObjectName(QStringLiteral("application-menu-bar"));

    QMenu* file = bar->addMenu(QObject::tr("&File"));
    file->setObjectName(QStringLiteral("menu-file"));
    QAction* settings = addItem(*file, QObject::tr("Settings\u2026"), "action-settings",
                                QKeySequence(Qt::CTRL | Qt::Key_Comma), commands.openSettings);
    // On macOS the role moves the item into the application menu, whatever its title or
    // translation; QuitRole below does the same.
    settings->setMenuRole(QAction::PreferencesRole);
    settings->setEnabled(static_cast<bool>(commands.openSettings));
    file->addSeparator();
    // The plain pointer is sound because the item belongs to the window's own menu bar and goes
    // with it.
    addItem(*file, QObject::tr("Close Window"), "action-close-window", QKeySequence(Qt::CTRL | Qt::Key_W),
            [target = &window] { target->close(); });
    file->addSeparator();
    QAction* quit =
        addItem(*file, QObject::tr("Quit"), "action-quit", QKeySequence(Qt::CTRL | Qt::Key_Q), commands.quit);
    quit->setMenuRole(QAction::QuitRole);

    QMenu* windowMenu = bar->addMenu(QObject::tr("&Window"));
    windowMenu->setObjectName(QStringLiteral("menu-window"));

    QMenu* help = bar->addMenu(QObject::tr("&Help"));
    help->setObjectName(QStringLiteral("menu-help"));
    addItem(*help, QObject::tr("About Quillmere"), "action-about", QKeySequence(),
            [target = &window] { showAboutBox(target); });
    if (commands.checkForUpdates) {
        addItem(*help, QObject::tr("Check for Updates\u2026"), "action-check-for-updates", QKeySequence(),
                commands.checkForUpdates);
    }

    window.setMenuBar(bar);
    // These are references, valid only while the window keeps this bar.
    const WindowMenus menus{window, *bar, *file, *windowMenu, *help};
    updateWindowMenuVisibility(menus);
    return menus;
}

void updateWindowMenuVisibility(const WindowMenus& menus) {
    // The menu's action is its title in the bar, so hiding it removes the whole menu. Call this
    // again after adding or removing items.
    menus.windowMenu.menuAction()->setVisible(!menus.windowMenu.isEmpty());
}

void showAboutBox(QWidget* parent) {
    auto* box = new QMessageBox(parent);
    box->setObjectName(QStringLiteral("about-box"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setWindowTitle(QObject::tr("About Quillmere"));
    box->setIconPixmap(applicationIcon().pixmap(64, 64));
    box->setTextFormat(Qt::PlainText);
    box->setText(QStringLiteral("Quillmere"));
    box->setInformativeText(QObject::tr("Version %1").arg(QCoreApplication::applicationVersion()));
    sizeAlertToText(*box);
    box->setStandardButtons(QMessageBox::Ok);
    // open() returns at once; the box lives on the heap and deletes itself when closed.
    box->open();
}

} // namespace quillmere
