#include "QuillmereUI/Toolkit/DBusCall.h"
#include "support/ui/RunTask.h"

#include <QDBusError>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

// A desktop without a session bus (a plain X session, the tests' own display): every call ends with the
// bus's error instead of waiting for ever, so what awaits it (the notification permission) is answered.
TEST(CallDBus, WithoutABusEndsWithTheBussError) {
    const QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("GetCapabilities"));
    const QDBusMessage reply =
        testing::runToEnd(callDBus(QDBusConnection(QStringLiteral("no such bus")), call));
    EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(QDBusError(reply).type(), QDBusError::Disconnected);
}

} // namespace
} // namespace quillmere
