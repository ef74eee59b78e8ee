/*
 * Puts an icon with a context menu into the system tray and turns menu choices and clicks into the
 * functions given at construction. The icon stays hidden until show() is called.
 */
#include "QuillmereUI/Shell/ApplicationTray.h"

#include "QuillmereUI/Shell/ApplicationIcon.h"

#include <QMenu>
#include <QSystemTrayIcon>

namespace quillmere {

namespace {

void addItem(QMenu& menu, const QString& title, const char* name, std::function<void()> action) {
    QAction* item = menu.addAction(title);
    item->setObjectName(QString::fromLatin1(name));
    // The function is connected as it is, with no test for an empty one, so newWindow and quit
    // must be set.
    QObject::connect(item, &QAction::triggered, item, std::move(action));
}

} // namespace

ApplicationTray::ApplicationTray(Actions actions, QObject* parent)
    : QObject(parent), menu_(std::make_unique<QMenu>()), icon_(new QSystemTrayIcon(applicationIcon(), this)) {
    menu_->setObjectName(QStringLiteral("tray-menu"));
    addItem(*menu_, tr("New Window"), "tray-new-window", actions.newWindow);
    if (actions.allTransfers) {
        addItem(*menu_, tr("All Transfers"), "tray-all-transfers", actions.allTransfers);
    }
    menu_->addSeparator();
    addItem(*menu_, tr("Quit Quillmere"), "tray-quit", actions.quit);

    icon_->setToolTip(QStringLiteral("Quillmere"));
    icon_->setContextMenu(menu_.get());
    connect(icon_, &QSystemTrayIcon::activated, this,
            [activate = std::move(actions.activate)](QSystemTrayIcon::ActivationReason reason) {
                // Other reasons, such as the right click that opens the context menu, do not count
                // as activation.
                if (activate &&
                    (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)) {
                    activate();
                }
            });
}

ApplicationTray::~ApplicationTray() {
    // menu_ is destroyed with the members, before QObject's destructor deletes the child icon, so
    // the icon lets go of the menu first.
    icon_->setContextMenu(nullptr);
}

void ApplicationTray::show() {
    icon_->show();
}

void ApplicationTray::hide() {
    icon_->hide();
}

} // namespace quillmere
