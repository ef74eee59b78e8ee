#include "QuillmereUI/Toolkit/DBusCall.h"

#include "QuillmereUI/Toolkit/Async.h"

#include <QDBusPendingCallWatcher>
#include <memory>

namespace quillmere {

QCoro::Task<QDBusMessage> callDBus(QDBusConnection bus, QDBusMessage message,
                                   std::chrono::milliseconds limit) {
    auto reply = std::make_shared<Continuation<QDBusMessage>>();
    // The watcher reports a call that failed at once (no bus) from the event loop too, never inside
    // asyncCall.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, static_cast<int>(limit.count())));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [reply](QDBusPendingCallWatcher* finished) {
                         reply->resume(finished->reply());
                         finished->deleteLater();
                     });
    co_return co_await *reply;
}

} // namespace quillmere
