#pragma once

#include "QuillmereLogging/AppLogger.h"

#include <QNetworkInformation>
#include <functional>
#include <memory>

namespace quillmere {

// Watches whether the network can be used, so that downloads waiting to reconnect try again soon after it
// comes back. Main thread: the handler is called there, once with the state current when watching starts
// (soon after start(), never inside it) and then on every change.
class NetworkMonitor {
public:
    // `satisfied`: the network can be used.
    using Handler = std::function<void(bool satisfied)>;

    virtual ~NetworkMonitor() = default;
    // Starts watching. Called once.
    virtual void start(Handler handler) = 0;
    // Stops for good: the handler is not called again, not even for a report already on its way.
    virtual void cancel() = 0;

    // Qt's network information (NetworkManager or GLib backend). When no backend loads, `logger` gets one
    // warning and the handler is never called: retries then keep their own schedule.
    static std::shared_ptr<NetworkMonitor> system(AppLogger logger);

    // Local, Site and Online count as usable; Disconnected and Unknown do not.
    static bool isSatisfied(QNetworkInformation::Reachability reachability);
};

} // namespace quillmere
