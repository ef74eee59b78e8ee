#pragma once

#include "QuillmereLogging/AppLogger.h"

#include <QDBusConnection>
#include <QObject>

namespace quillmere {

// Tells when the computer has woken from sleep: logind's PrepareForSleep(false) on the system bus. Without a
// system bus, or where the signal cannot be watched, it says so in one INFO line and never reports a wake.
// Main thread.
class LogindWakeSource final : public QObject {
    Q_OBJECT

public:
    static constexpr const char* service = "org.freedesktop.login1";
    static constexpr const char* path = "/org/freedesktop/login1";
    static constexpr const char* interface = "org.freedesktop.login1.Manager";

    explicit LogindWakeSource(QDBusConnection bus = QDBusConnection::systemBus(),
                              AppLogger logger = AppLogger("app"), QObject* parent = nullptr);

    bool isWatching() const { return watching_; }

Q_SIGNALS:
    void woke();

private Q_SLOTS:
    void prepareForSleep(bool sleeping);

private:
    bool watching_ = false;
};

} // namespace quillmere
