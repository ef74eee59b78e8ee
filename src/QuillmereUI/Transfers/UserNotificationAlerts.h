#pragma once

#include "QuillmereCore/SerialQueue.h"
#include "QuillmereLogging/AppLogger.h"
#include "QuillmereUI/Toolkit/FileManagerReveal.h"
#include "QuillmereUI/Transfers/SoundPlayer.h"
#include "QuillmereUI/Transfers/TransferAlerts.h"

#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QWindow>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillmere {

// The transfer alerts of the desktop: notifications through the org.freedesktop.Notifications service and
// sounds of the sound theme. There is no per-application permission on this desktop: notifications count as
// allowed while a notification server answers, and as denied while none does. Clicking a notification shows
// its downloads selected in the file manager. Main thread; one per process.
class UserNotificationAlerts final : public QObject, public TransferAlerts {
    Q_OBJECT

public:
    struct Services {
        // The session bus where the application runs.
        QDBusConnection bus;
        // Null: the theme's sounds through libcanberra.
        std::shared_ptr<SoundPlayer> sounds;
        // Null: the file manager on `bus`.
        std::shared_ptr<FileManagerReveal> fileManager;
        // Brings the application forward when an opened notification has nothing left to show; empty: the
        // window that had the focus last is raised.
        std::function<void()> raiseApplication;
        // Category "alerts".
        AppLogger logger{"alerts"};
    };

    // The name the desktop file and the icon are installed under.
    static constexpr const char* desktopEntry = "quillmere";
    // Notifications remembered for their destinations at most; the oldest goes first.
    static constexpr std::size_t rememberedLimit = 64;

    explicit UserNotificationAlerts(Services services, QObject* parent = nullptr);
    ~UserNotificationAlerts() override;

    // The application's alerts: the session bus, libcanberra and the desktop's file manager.
    static std::shared_ptr<UserNotificationAlerts> desktop();

    QCoro::Task<> post(FinishedTransfersNotice notice) override;
    void play(const AlertSound& sound) override;
    QCoro::Task<NotificationAuthorization> authorizationStatus() override;
    QCoro::Task<NotificationAuthorization> requestAuthorization() override;

private Q_SLOTS:
    void actionInvoked(uint id, const QString& actionKey);
    void notificationClosed(uint id, uint reason);

private:
    // The server's capabilities, or nothing when no server answers.
    QCoro::Task<std::optional<QStringList>> capabilities();
    QCoro::Task<> reveal(QStringList destinations);
    void remember(std::uint32_t id, QStringList destinations);
    void raiseApplication();

    Services services_;
    // Whether the sound server failed the last sound; only the sound queue reads and writes it.
    const std::shared_ptr<bool> soundFailing_ = std::make_shared<bool>(false);
    // The sounds wait on the sound server; one thread plays them in the order asked.
    std::unique_ptr<SerialQueue> soundQueue_;
    struct Posted {
        std::uint32_t id;
        QStringList destinations;
    };
    // The notifications posted here and still open, oldest first. The server's signals reach every client
    // on the bus, so only these ids are acted on.
    std::deque<Posted> posted_;
    QPointer<QWindow> lastFocused_;
};

} // namespace quillmere
