#pragma once

// clang-format off
// moc misreads <compare> (from UUID.h) when no other standard header came before it.
#include <QtGlobal>
#include "QuillmereCore/UUID.h"
// clang-format on
#include "QuillmereUI/Transfers/QueuePane.h"

#include <functional>

class QWidget;

namespace quillmere {

class QuillmereModel;
class WindowManager;
class WindowOpener;

// The transfers pane of a connection window, for the instance the window shows: a new parentless pane that
// the window puts where it wants it (and so owns).
using QueuePaneFactory = std::function<QWidget*(const UUID& instanceID)>;

// What a transfers pane is given in the application: every action as one of the model's user operations, the
// desktop's file manager, and the connection windows of `opener`, which outlives the panes.
QueuePane::Services queuePaneServices(QuillmereModel& model, WindowOpener& opener);

// Panes over the application model, as a connection window takes them.
QueuePaneFactory queuePaneFactory(QuillmereModel& model, WindowOpener& opener);

// Registers with the shell what the transfer views bring: the All Transfers window (counted in the model's
// layout while open, reopening the saved connection windows when it is the first window to ask, carrying the
// application-wide error alert) and, in every window's menus, New Connection Window and All Transfers.
void registerTransferWindows(WindowManager& windows, QuillmereModel& model);

} // namespace quillmere
