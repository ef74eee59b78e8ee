/*
 * Turns Qt's reachability reports into the handler's yes or no. start() connects to the
 * process-wide QNetworkInformation object and posts one extra report of the current state. Both
 * routes share one handler and both depend on context_, so deleting that single object in cancel()
 * ends them together.
 */
#include "QuillmereUI/AppModel/NetworkMonitor.h"

#include "QuillmereUI/Toolkit/Async.h"

#include <QObject>
#include <QPointer>

namespace quillmere {

namespace {

class QtNetworkMonitor final : public NetworkMonitor {
public:
    explicit QtNetworkMonitor(AppLogger logger) : logger_(std::move(logger)) {}
    ~QtNetworkMonitor() override { cancel(); }

    void start(Handler handler) override {
        // A second start would report each change twice, and cancelled_ is never reset, so a
        // cancelled monitor cannot be started again.
        if (context_ || cancelled_) {
            return;
        }
        QNetworkInformation* information = QNetworkInformation::instance();
        // instance() stays null until a backend has been loaded, hence the second request for it.
        if (information == nullptr && QNetworkInformation::loadDefaultBackend()) {
            information = QNetworkInformation::instance();
        }
        if (information == nullptr) {
            logger_.warning("Network monitor unavailable: no network information backend loaded");
            return;
        }
        // Owns the connection: deleting it in cancel() ends every later call, posted ones included.
        context_ = new QObject();
        // The connection and the posted call below both use the handler, and either may be the
        // last to need it.
        const auto shared = std::make_shared<Handler>(std::move(handler));
        QObject::connect(information, &QNetworkInformation::reachabilityChanged, context_,
                         [shared](QNetworkInformation::Reachability reachability) {
                             (*shared)(isSatisfied(reachability));
                         });
        // The signal tells of changes only, so the current state needs a report of its own. It
        // reads the reachability when it runs, not when it is posted.
        postToMain([context = QPointer<QObject>(context_), shared, information = QPointer(information)] {
            if (context && information) {
                (*shared)(isSatisfied(information->reachability()));
            }
        });
    }

    void cancel() override {
        cancelled_ = true;
        // The QPointer clears itself and deleting null does nothing, so cancel() may run
        // repeatedly or without a start.
        delete context_.data();
    }

private:
    const AppLogger logger_;
    QPointer<QObject> context_;
    bool cancelled_ = false;
};

} // namespace

bool NetworkMonitor::isSatisfied(QNetworkInformation::Reachability reachability) {
    using Reachability = QNetworkInformation::Reachability;
    return reachability == Reachability::Local || reachability == Reachability::Site ||
           reachability == Reachability::Online;
}

std::shared_ptr<NetworkMonitor> NetworkMonitor::system(AppLogger logger) {
    return std::make_shared<QtNetworkMonitor>(std::move(logger));
}

} // namespace quillmere
