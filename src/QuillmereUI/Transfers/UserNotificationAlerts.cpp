/*
 * Posts finished-transfer notices to the desktop's notification server over D-Bus and plays alert
 * sounds on a queue of their own. A post first asks for the server's capabilities, which double as
 * the permission check, then sends the notification and keeps the returned id with its
 * destinations. That id ties later signals back to the post: a click looks it up and reveals the
 * files that still exist, a close forgets it. The object may go while a coroutine waits, so code
 * that needs a member after a wait checks a QPointer first.
 */
#include "QuillmereUI/Transfers/UserNotificationAlerts.h"

#include "QuillmereUI/Toolkit/Async.h"
#include "QuillmereUI/Toolkit/DBusCall.h"

#include <QDBusMessage>
#include <QGuiApplication>
#include <QVariantMap>
#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

namespace quillmere {

namespace {

// The interface has the same name as the service, so this one string fills both places in the
// calls and signal matches below.
const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString defaultAction = QStringLiteral("default");

// The sound that the first platform's default finish sound stands for here.
constexpr std::string_view formerDefaultSound = "Glass";

std::string errorText(const QDBusMessage& reply) {
    return (reply.errorName() + QStringLiteral(": ") + reply.errorMessage()).toStdString();
}

std::string boolText(bool value) {
    return value ? "true" : "false";
}

} // namespace

UserNotificationAlerts::UserNotificationAlerts(Services services, QObject* parent)
    : QObject(parent), services_(std::move(services)),
      soundQueue_(std::make_unique<SerialQueue>("com.orvik.Quillmere.sounds")) {
    if (!services_.sounds) {
        services_.sounds = SoundPlayer::canberra();
    }
    if (!services_.fileManager) {
        services_.fileManager = std::make_shared<FileManagerReveal>(services_.bus);
    }
    // These connections are made by signature text, so a slot that is renamed or retyped still
    // compiles but no longer receives its signal. Change the SLOT strings together with the slots.
    services_.bus.connect(service, path, service, QStringLiteral("ActionInvoked"), this,
                          SLOT(actionInvoked(uint, QString)));
    services_.bus.connect(service, path, service, QStringLiteral("NotificationClosed"), this,
                          SLOT(notificationClosed(uint, uint)));
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(application, &QGuiApplication::focusWindowChanged, this, [this](QWindow* window) {
            // The focus window becomes null when the application loses the focus. Skipping null
            // keeps the last real window for raiseApplication(), which is needed just when another
            // application is in front.
            if (window != nullptr) {
                lastFocused_ = window;
            }
        });
    }
}

// The sound queue runs what was asked before it goes.
UserNotificationAlerts::~UserNotificationAlerts() = default;

std::shared_ptr<UserNotificationAlerts> UserNotificationAlerts::desktop() {
    return std::make_shared<UserNotificationAlerts>(Services{QDBusConnection::sessionBus()});
}

QCoro::Task<std::optional<QStringList>> UserNotificationAlerts::capabilities() {
    // The bus is copied into the coroutine before the wait, so nothing after it touches the
    // object. authorizationStatus() relies on this and carries no QPointer.
    const QDBusConnection bus = services_.bus;
    const QDBusMessage call =
        QDBusMessage::createMethodCall(service, path, service, QStringLiteral("GetCapabilities"));
    const QDBusMessage reply = co_await callDBus(bus, call);
    // An error reply and a reply without arguments both count as no server. An empty capability
    // list still counts as an answer, because authorization depends on the optional having a
    // value, not on its contents.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        co_return std::nullopt;
    }
    co_return reply.arguments().front().toStringList();
}

QCoro::Task<NotificationAuthorization> UserNotificationAlerts::authorizationStatus() {
    const std::optional<QStringList> answered = co_await capabilities();
    co_return answered ? NotificationAuthorization::authorized : NotificationAuthorization::denied;
}

// Nothing prompts the user here: the answer is found as in authorizationStatus(), with a log
// record added while the object still exists.
QCoro::Task<NotificationAuthorization> UserNotificationAlerts::requestAuthorization() {
    QPointer self(this);
    const std::optional<QStringList> answered = co_await capabilities();
    if (self) {
        services_.logger.notice("Notification authorization requested granted=" +
                                boolText(answered.has_value()));
    }
    co_return answered ? NotificationAuthorization::authorized : NotificationAuthorization::denied;
}

QCoro::Task<> UserNotificationAlerts::post(FinishedTransfersNotice notice) {
    QPointer self(this);
    const std::optional<QStringList> answered = co_await capabilities();
    if (!self) {
        co_return;
    }
    if (!answered) {
        services_.logger.notice("Notification not delivered; authorization=" +
                                std::to_string(static_cast<int>(NotificationAuthorization::denied)));
        co_return;
    }
    QString body = QString::fromStdString(notice.body);
    // A server that reads markup would take a file named "<b>x</b>" for formatting.
    if (answered->contains(QStringLiteral("body-markup"))) {
        // Only a server that reads markup gets the escaped form; one without the capability would
        // show the entities as literal text.
        body = body.toHtmlEscaped();
    }
    QStringList destinations;
    for (const URL& destination : notice.destinations) {
        destinations.append(QString::fromStdString(destination.absoluteString()));
    }
    // Sounds go through play(), so the server is asked to add none of its own.
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QString::fromLatin1(desktopEntry)},
                            {QStringLiteral("suppress-sound"), true}};
    // Keys and labels alternate in this list, so the two strings make one action. Its key has to
    // be defaultAction, the only one actionInvoked() accepts.
    const QStringList actions{defaultAction, QStringLiteral("Show")};
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("Notify"));
    // The C++ types decide the D-Bus signature, so 0u must stay unsigned and -1 signed. The 0
    // replaces no earlier notification, and -1 leaves the display time to the server.
    call << QStringLiteral("Quillmere") << 0u << QString::fromLatin1(desktopEntry)
         << QString::fromStdString(notice.title) << body << actions << hints << -1;
    const QDBusConnection bus = services_.bus;
    const QDBusMessage reply = co_await callDBus(bus, call);
    if (!self) {
        co_return;
    }
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        services_.logger.error("Notification delivery failed; " + errorText(reply));
        co_return;
    }
    remember(reply.arguments().front().toUInt(), std::move(destinations));
    services_.logger.info("Notification delivered title=" + notice.title);
}

void UserNotificationAlerts::remember(std::uint32_t id, QStringList destinations) {
    // A restarted server counts from 1 again: its new notification replaces what an old one left behind.
    std::erase_if(posted_, [id](const Posted& posted) { return posted.id == id; });
    // The newest goes to the back, so trimming from the front drops the oldest: with 64
    // remembered, a new id makes 65 and one is popped.
    posted_.push_back(Posted{id, std::move(destinations)});
    while (posted_.size() > rememberedLimit) {
        posted_.pop_front();
    }
}

void UserNotificationAlerts::notificationClosed(uint id, uint /*reason*/) {
    std::erase_if(posted_, [id](const Posted& posted) { return posted.id == id; });
}

void UserNotificationAlerts::actionInvoked(uint id, const QString& actionKey) {
    if (actionKey != defaultAction) {
        return;
    }
    const auto found =
        std::find_if(posted_.begin(), posted_.end(), [id](const Posted& posted) { return posted.id == id; });
    if (found == posted_.end()) {
        return;
    }
    // Copied out of the entry, because a close signal may erase it while the reveal is still
    // running.
    QStringList destinations = found->destinations;
    // The object and the list are passed as parameters, not captured: parameters live in the
    // coroutine's frame, while captures live in the lambda object, which the coroutine does not
    // keep alive.
    TaskHandle::start(
        [](std::stop_token, QPointer<UserNotificationAlerts> self,
           QStringList destinations) -> QCoro::Task<> {
            if (self) {
                co_await self->reveal(std::move(destinations));
            }
        },
        QPointer(this), std::move(destinations));
}

QCoro::Task<> UserNotificationAlerts::reveal(QStringList destinations) {
    QPointer self(this);
    std::vector<std::string> paths;
    for (const QString& destination : destinations) {
        const auto url = URL::parse(destination.toStdString());
        // A destination that does not parse or has no file path still adds an empty string, so
        // paths, exists and destinations keep the same indexes.
        paths.push_back(url ? url->fileSystemPath().value_or(std::string()) : std::string());
    }
    // File checks can block, so they run off the main thread. Capturing by reference works because
    // the locals stay in the suspended coroutine's frame. With the error_code overload, a path
    // that cannot be checked counts as missing instead of throwing.
    const std::vector<bool> exists = co_await onPool([&] {
        std::vector<bool> found;
        for (const std::string& path : paths) {
            std::error_code error;
            found.push_back(!path.empty() && std::filesystem::exists(path, error));
        }
        return found;
    });
    if (!self) {
        co_return;
    }
    QStringList present;
    for (qsizetype index = 0; index < destinations.size(); ++index) {
        // With three destinations and the second deleted, exists is true, false, true, and the
        // file manager gets the first and the third.
        if (exists[static_cast<std::size_t>(index)]) {
            present.append(destinations[index]);
        }
    }
    services_.logger.info("Notification opened destinations=" + std::to_string(destinations.size()) +
                          " present=" + std::to_string(present.size()));
    if (present.isEmpty()) {
        raiseApplication();
        co_return;
    }
    // The local shared_ptr keeps the file manager alive through the wait even if this object goes.
    const auto fileManager = services_.fileManager;
    co_await fileManager->showItems(std::move(present));
}

void UserNotificationAlerts::raiseApplication() {
    if (services_.raiseApplication) {
        services_.raiseApplication();
        return;
    }
    // The last focused window may be gone or hidden by now; then the first visible top-level
    // window stands in, and with none nothing is raised.
    QWindow* window = lastFocused_;
    if (window == nullptr || !window->isVisible()) {
        const auto windows = QGuiApplication::topLevelWindows();
        const auto visible =
            std::find_if(windows.begin(), windows.end(), [](QWindow* each) { return each->isVisible(); });
        window = visible == windows.end() ? nullptr : *visible;
    }
    if (window != nullptr) {
        window->raise();
        window->requestActivate();
    }
}

void UserNotificationAlerts::play(const AlertSound& sound) {
    const std::string name = sound.name == formerDefaultSound ? AlertSound::defaultSound().name : sound.name;
    // The task captures copies and shared pointers, not the object, since it runs on the queue's
    // thread. Each sound first cancels the one before it.
    soundQueue_->async([sounds = services_.sounds, logger = services_.logger, failing = soundFailing_, name] {
        sounds->cancel();
        try {
            if (sounds->play(name) == SoundPlayer::Result::notFound) {
                logger.notice("Alert sound not found name=" + name + "; playing the system alert");
                sounds->bell();
            }
            *failing = false;
        } catch (const SoundPlayerError& error) {
            // A sound server that is down stays down for a while: one record says so, not one per sound.
            if (!std::exchange(*failing, true)) {
                // For the results failed, failed, played, failed, the first and the last failure
                // are logged, because a success in between clears the flag.
                logger.error("Alert sound failed name=" + name + "; playing the system alert", error);
            }
            sounds->bell();
        }
    });
}

} // namespace quillmere
