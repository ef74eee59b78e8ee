/*
 * Stands in for the desktop's notification server and file manager on a private message bus. Each
 * fake claims its well-known name and path when constructed and gives them up when destroyed, and
 * in between it records the calls that reach its slots. The notification server can also refuse a
 * notification, or send the signals that follow a click or a close.
 */
#include "FakeDesktopServices.h"

#include <QFile>
#include <stdexcept>

namespace quillmere::testing {

namespace {

const QString notificationsService = QStringLiteral("org.freedesktop.Notifications");
const QString notificationsPath = QStringLiteral("/org/freedesktop/Notifications");
const QString fileManagerService = QStringLiteral("org.freedesktop.FileManager1");
const QString fileManagerPath = QStringLiteral("/org/freedesktop/FileManager1");

// The object goes on the bus before the name does, so a client that sees the name also finds the
// object. Either step fails if the path or name is already taken, and the exception then stops the
// test.
void registerService(QDBusConnection& bus, const QString& service, const QString& path, QObject* object) {
    if (!bus.registerObject(path, object, QDBusConnection::ExportAllSlots) || !bus.registerService(service)) {
        throw std::runtime_error("could not register " + service.toStdString() + " on the private bus");
    }
}

} // namespace

// An unset variable gives an empty file name, which does not open, so the result is empty in that
// case too. Trimming drops a line end that would otherwise become part of the address.
QString privateBusAddress() {
    QFile file(qEnvironmentVariable("QUILLMERE_TEST_DBUS_ADDRESS_FILE"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll()).trimmed();
}

FakeNotificationServer::FakeNotificationServer(QDBusConnection bus, QStringList capabilities)
    : bus_(std::move(bus)), capabilities_(std::move(capabilities)) {
    registerService(bus_, notificationsService, notificationsPath, this);
}

// Frees the name and the path, so that another server can be registered on the same connection.
FakeNotificationServer::~FakeNotificationServer() {
    bus_.unregisterService(notificationsService);
    bus_.unregisterObject(notificationsPath);
}

QStringList FakeNotificationServer::GetCapabilities() {
    return capabilities_;
}

uint FakeNotificationServer::Notify(const QString& appName, uint, const QString& appIcon,
                                    const QString& summary, const QString& body, const QStringList& actions,
                                    const QVariantMap& hints, int, const QDBusMessage& message) {
    // Marking the reply as delayed stops Qt from sending the return value as a normal answer
    // besides the error. The 0 returned below therefore never reaches the caller.
    if (failNotify) {
        message.setDelayedReply(true);
        bus_.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                           QStringLiteral("too many notifications")));
        return 0;
    }
    // Numbers start at 41 on each server, and a refused notification uses none up.
    const uint id = nextID_++;
    notifications_.push_back({appName, appIcon, summary, body, actions, hints, id});
    return id;
}

// The number is not checked against notifications_, so a test can also send a click for a
// notification this server never showed.
void FakeNotificationServer::invokeAction(uint id, const QString& actionKey) {
    sendSignal(QStringLiteral("ActionInvoked"), {id, actionKey});
}

void FakeNotificationServer::close(uint id) {
    // The reason is written as unsigned because the signal carries two unsigned integers, and a
    // plain int would change its signature.
    sendSignal(QStringLiteral("NotificationClosed"), {id, 2u});
}

void FakeNotificationServer::sendSignal(const QString& name, const QVariantList& arguments) {
    // The service name doubles as the interface name here. The signal names no receiver, so it
    // goes to every client listening on the bus.
    QDBusMessage signal = QDBusMessage::createSignal(notificationsPath, notificationsService, name);
    signal.setArguments(arguments);
    bus_.send(signal);
}

FakeFileManager::FakeFileManager(QDBusConnection bus) : bus_(std::move(bus)) {
    registerService(bus_, fileManagerService, fileManagerPath, this);
}

FakeFileManager::~FakeFileManager() {
    bus_.unregisterService(fileManagerService);
    bus_.unregisterObject(fileManagerPath);
}

// One entry for each call, so a test can tell two items in one call from two calls.
void FakeFileManager::ShowItems(const QStringList& uris, const QString&) {
    shown_.push_back(uris);
}

} // namespace quillmere::testing
