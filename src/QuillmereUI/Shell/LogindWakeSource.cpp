#include "QuillmereUI/Shell/LogindWakeSource.h"

namespace quillmere {

LogindWakeSource::LogindWakeSource(QDBusConnection bus, AppLogger logger, QObject* parent) : QObject(parent) {
    // Only logind's own signal counts: the sender is matched by the name logind owns.
    watching_ =
        bus.isConnected() &&
        bus.connect(QString::fromLatin1(service), QString::fromLatin1(path), QString::fromLatin1(interface),
                    QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
    if (!watching_) {
        logger.info("Wake from sleep not watched: no system bus");
    }
}

void LogindWakeSource::prepareForSleep(bool sleeping) {
    if (!sleeping) {
        Q_EMIT woke();
    }
}

} // namespace quillmere
