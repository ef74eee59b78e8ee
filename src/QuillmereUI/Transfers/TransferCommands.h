#pragma once

#include "QuillmereCore/UUID.h"

#include <functional>

class QMenu;

namespace quillmere {

// What the application's own menu items open.
struct TransferCommands {
    // Raises the connection window of an instance, or opens one for it.
    std::function<void(const UUID& id)> openConnectionWindow;
    // Raises the All Transfers window, or opens it.
    std::function<void()> openAllTransfers;
};

// Puts "New Connection Window" (Ctrl+N; each use opens a new window under a fresh identifier) first in a
// window's File menu and "All Transfers" (Ctrl+Shift+T) last in its Window menu. Main thread.
void installTransferCommands(QMenu& file, QMenu& window, const TransferCommands& commands);

} // namespace quillmere
