#pragma once

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QDBusMessage>
#include <chrono>

namespace quillmere {

// Desktop services answer over D-Bus in their own time, and one that hangs must not hold a window: every call
// the application makes has a limit.
inline constexpr std::chrono::milliseconds dbusCallLimit{5000};

// Sends `message` on `bus` and continues on the main thread with the reply: the method's return, or an error
// message (no such service, the limit passed, the bus is gone). Never throws. Main thread.
QCoro::Task<QDBusMessage> callDBus(QDBusConnection bus, QDBusMessage message,
                                   std::chrono::milliseconds limit = dbusCallLimit);

} // namespace quillmere
