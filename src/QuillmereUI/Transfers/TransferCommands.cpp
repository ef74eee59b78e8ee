/*
 * Builds one action for each of two menus and places it by what the menu already holds. Each
 * action is a child of its menu, which thus owns it, and carries its own copy of the callback.
 */
#include "QuillmereUI/Transfers/TransferCommands.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>

namespace quillmere {

void installTransferCommands(QMenu& file, QMenu& window, const TransferCommands& commands) {
    auto* newWindow =
        new QAction(QCoreApplication::translate("TransferCommands", "New Connection Window"), &file);
    newWindow->setObjectName(QStringLiteral("command-new-connection-window"));
    newWindow->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
    QObject::connect(newWindow, &QAction::triggered, &file, [open = commands.openConnectionWindow] {
        if (open) {
            open(UUID::random());
        }
    });
    // Read before the insertion, since afterwards the new action would itself be the front one.
    // With a null `first`, insertAction appends, which suits an empty menu.
    QAction* first = file.actions().isEmpty() ? nullptr : file.actions().front();
    file.insertAction(first, newWindow);
    if (first != nullptr) {
        file.insertSeparator(first);
    }

    auto* allTransfers =
        new QAction(QCoreApplication::translate("TransferCommands", "All Transfers"), &window);
    allTransfers->setObjectName(QStringLiteral("command-all-transfers"));
    allTransfers->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_T));
    QObject::connect(allTransfers, &QAction::triggered, &window, [open = commands.openAllTransfers] {
        if (open) {
            open();
        }
    });
    // A menu without items gets no separator, so it never opens with one.
    if (!window.actions().isEmpty()) {
        window.addSeparator();
    }
    window.addAction(allTransfers);
}

} // namespace quillmere
