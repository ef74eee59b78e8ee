#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <vector>

namespace quillmere::testing {

// The address of the tests' own message bus, from the fixture's file; empty when the fixture did not run.
QString privateBusAddress();

// A notification server as the desktop runs one: records what it is asked to show and sends the signals a
// click and a close send.
class FakeNotificationServer final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Notification {
        QString appName;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        uint id = 0;
    };

    explicit FakeNotificationServer(QDBusConnection bus, QStringList capabilities);
    ~FakeNotificationServer() override;

    bool failNotify = false;
    const std::vector<Notification>& notifications() const { return notifications_; }

    void invokeAction(uint id, const QString& actionKey);
    void close(uint id);

public Q_SLOTS:
    QStringList GetCapabilities();
    uint Notify(const QString& appName, uint replacesID, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expireTimeout,
                const QDBusMessage& message);

private:
    void sendSignal(const QString& name, const QVariantList& arguments);

    QDBusConnection bus_;
    QStringList capabilities_;
    std::vector<Notification> notifications_;
    uint nextID_ = 41;
};

// A file manager that records the items it is asked to show.
class FakeFileManager final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    explicit FakeFileManager(QDBusConnection bus);
    ~FakeFileManager() override;

    const std::vector<QStringList>& shown() const { return shown_; }

public Q_SLOTS:
    void ShowItems(const QStringList& uris, const QString& startupID);

private:
    QDBusConnection bus_;
    std::vector<QStringList> shown_;
};

} // namespace quillmere::testing
