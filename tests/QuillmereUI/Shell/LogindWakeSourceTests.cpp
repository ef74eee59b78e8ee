/*
 * Checks that LogindWakeSource reports a wake for each PrepareForSleep signal carrying false from
 * the owner of logind's bus name, and none for another sender. The main test starts a private
 * dbus-daemon and joins it three times, as logind, as an impostor and as the listener. Delivery is
 * asynchronous, so a marker signal is sent last and the wakes are counted only after it has
 * arrived. Without a bus, the source logs once and stays idle.
 */
#include "QuillmereUI/Shell/LogindWakeSource.h"
#include "support/LogRecorder.h"
#include "support/ui/RunTask.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::waitUntil;

// A bus of the test's own standing in for the system bus, where the test can own logind's name.
class PrivateBus {
public:
    PrivateBus() {
        // With --nofork the daemon remains the direct child, so terminate() reaches it.
        // --print-address makes it write the address to its output, where the line is read below.
        daemon_.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                      QStringLiteral("--print-address")});
        // If the daemon does not start or prints nothing in time, address_ stays empty and
        // isRunning() tells the test to stop.
        if (daemon_.waitForStarted() && waitUntil([&] { return daemon_.canReadLine(); })) {
            address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        }
    }
    // Qt keeps named connections in a table for the whole process, so they are dropped by name
    // here, before their daemon ends.
    ~PrivateBus() {
        for (const QString& name : names_) {
            QDBusConnection::disconnectFromBus(name);
        }
        daemon_.terminate();
        daemon_.waitForFinished();
    }
    bool isRunning() const { return !address_.isEmpty(); }
    QDBusConnection connect(const QString& name) {
        // This name is Qt's own key, not a name on the bus. It must be new each time, as
        // connectToBus returns the existing connection for a name it already knows.
        names_.push_back(name);
        return QDBusConnection::connectToBus(address_, name);
    }

private:
    QProcess daemon_;
    QString address_;
    QStringList names_;
};

// logind sends true before the machine sleeps and false after it has woken. A failed ASSERT leaves
// only this helper, not the test that called it.
void sendPrepareForSleep(QDBusConnection& bus, bool sleeping) {
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(LogindWakeSource::path),
                                                     QString::fromLatin1(LogindWakeSource::interface),
                                                     QStringLiteral("PrepareForSleep"));
    signal << sleeping;
    ASSERT_TRUE(bus.send(signal));
}

// Tells when a marker signal has come through: what was sent before it has then been delivered too.
class MarkerReceiver : public QObject {
    Q_OBJECT

public:
    int received = 0;

public Q_SLOTS:
    void marker() { ++received; }
};

TEST(LogindWakeSource, EachReturnFromSleepOfLogindItselfIsOneWake) {
    PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    QDBusConnection logind = bus.connect(QStringLiteral("wake-logind"));
    ASSERT_TRUE(logind.isConnected());
    // Owning this name is what makes the connection count as logind; the impostor connects to the
    // same bus without it.
    ASSERT_TRUE(logind.registerService(QString::fromLatin1(LogindWakeSource::service)));
    QDBusConnection impostor = bus.connect(QStringLiteral("wake-impostor"));

    QDBusConnection listener = bus.connect(QStringLiteral("wake-listener"));
    LogindWakeSource source(listener);
    ASSERT_TRUE(source.isWatching());
    QSignalSpy woke(&source, &LogindWakeSource::woke);
    MarkerReceiver marker;
    // The empty service accepts the marker from any sender.
    ASSERT_TRUE(listener.connect(QString(), QString::fromLatin1(LogindWakeSource::path),
                                 QString::fromLatin1(LogindWakeSource::interface), QStringLiteral("Marker"),
                                 &marker, SLOT(marker())));

    // The same signal from a process that is not logind is not a wake; the bus has routed it once it
    // answers the impostor's next call.
    sendPrepareForSleep(impostor, false);
    ASSERT_TRUE(impostor.interface()->isServiceRegistered(QString::fromLatin1(LogindWakeSource::service)));
    sendPrepareForSleep(logind, true);
    sendPrepareForSleep(logind, false);
    sendPrepareForSleep(logind, false);
    sendPrepareForSleep(logind, true);
    // Sent on the logind connection because messages from one sender arrive in the order they were
    // sent, so the four signals before it are already through.
    logind.send(QDBusMessage::createSignal(QString::fromLatin1(LogindWakeSource::path),
                                           QString::fromLatin1(LogindWakeSource::interface),
                                           QStringLiteral("Marker")));
    ASSERT_TRUE(waitUntil([&] { return marker.received == 1; }));
    // Of the four signals from logind two carry false, and each counts, even the second, which has
    // no true before it. The impostor's would have made it 3.
    EXPECT_EQ(woke.count(), 2);
}

TEST(LogindWakeSource, WithoutABusItSaysSoOnceAndNeverWakes) {
    const auto log = testing::LogRecorder::make();
    // connectToBus does not throw for an unreachable address; it returns a connection that is not
    // connected.
    LogindWakeSource source(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                          QStringLiteral("wake-none")),
                            log->logger("app"));
    EXPECT_FALSE(source.isWatching());
    EXPECT_EQ(log->messages(LogLevel::info, "Wake from sleep not watched").size(), 1u);
    QDBusConnection::disconnectFromBus(QStringLiteral("wake-none"));
}

} // namespace
} // namespace quillmere

#include "LogindWakeSourceTests.moc"
