#include "QuillmereUI/Toolkit/DBusCall.h"

#include "QuillmereUI/Toolkit/Async.h"

#include <QDBusPendingCallWatcher>
#include <memory>

namespace quillmere {

QCoro::Task<QDBusMessage> callDBus(QDBusConnection bus, QDBusMessage message,
                                   std::chrono::milliseconds limit) {
    auto reply = std::make_shared<Continuation<QDBusMessage>>();
    const QDBusPendingCall call = bus.asyncCall(message, static_cast<int>(limit.count()));
    if (call.isFinished()) {
        // Not sent at all (no bus): finished with its error already, and a watcher would never report it.
        // The caller still continues from the event loop.
        reply->resume(call.reply());
    } else {
        auto* watcher = new QDBusPendingCallWatcher(call);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                         [reply](QDBusPendingCallWatcher* finished) {
                             reply->resume(finished->reply());
                             finished->deleteLater();
                         });
    }
    co_return co_await *reply;
}

} // namespace quillmere
