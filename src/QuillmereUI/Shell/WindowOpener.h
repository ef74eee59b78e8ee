#pragma once

// clang-format off
// moc misreads <compare> (from UUID.h) when no other standard header came before it.
#include <QtGlobal>
#include "QuillmereCore/UUID.h"
// clang-format on

class QWidget;

namespace quillmere {

// How a window asks for other windows: the application's window manager implements it; tests record calls.
// Main thread.
class WindowOpener {
public:
    virtual ~WindowOpener() = default;
    // Raises the connection window of this identifier, or opens one for it.
    virtual void openConnectionWindow(const UUID& id) = 0;
    // Raises or opens the one All Transfers window.
    virtual void openAllTransfers() = 0;
    // The connection window holding `window` now stands for `id` (restoration gave it a saved identity).
    virtual void rekeyConnectionWindow(QWidget* window, const UUID& id) = 0;
};

} // namespace quillmere
