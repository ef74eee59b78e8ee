/*
 * Drives an updater backend for the rest of the application. Construction checks the services and
 * starts the backend; the outcome decides whether later calls reach it or end in an alert.
 * Callbacks from the backend are posted to the main thread and find the model through a weak
 * anchor, so one that arrives after the model's end does nothing. A relaunch is put off by
 * answering at once and running a coroutine that calls the installer later.
 */
#include "QuillmereUI/Settings/UpdateModel.h"

#include "QuillmereUI/Toolkit/Observable.h"

#include <QApplication>
#include <QCoro/QCoroTimer>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <stdexcept>

namespace quillmere {

namespace {

// Runs while services_ is initialised, before the backend is started. As services_ is const, the
// defaults are filled in here, and the other methods call bringToFront and alert without testing
// them.
UpdateModel::Services checked(UpdateModel::Services services) {
    if (!services.backend) {
        throw std::invalid_argument("UpdateModel needs an updater backend");
    }
    if (!services.hasDownloadsInProgress) {
        throw std::invalid_argument("UpdateModel needs to know whether downloads are in progress");
    }
    if (!services.bringToFront) {
        services.bringToFront = [] {
            if (QWidget* window = QApplication::activeWindow()) {
                window->raise();
                window->activateWindow();
            }
        };
    }
    if (!services.alert) {
        services.alert = presentApplicationAlert;
    }
    return services;
}

const QString alertTitle = QStringLiteral("Quillmere Updates");

} // namespace

UpdateModel::UpdateModel(Services services, QObject* parent)
    : UpdateControls(parent), services_(checked(std::move(services))),
      sleeper_(services_.sleeper ? services_.sleeper : Sleeper::system()),
      logger_("updates", nullptr, services_.logSink),
      anchor_(std::make_shared<MainAnchor<UpdateModel>>(this)) {
    // Called from the body because start() hands out anchor_ and uses logger_, which must exist by
    // then.
    start();
}

UpdateModel::~UpdateModel() = default;

void UpdateModel::start() {
    try {
        services_.backend->start(*this);
    } catch (const std::exception& error) {
        startupError_ = std::string(startupErrorText);
        logger_.error("Software updater failed to start", error);
        // started_ stays false, so checkForUpdates() shows the stored text and
        // setAutomaticallyChecks() leaves the backend alone.
        return;
    }
    started_ = true;
    setAutomaticallyChecks(services_.backend->automaticallyChecksForUpdates());
    std::weak_ptr<MainAnchor<UpdateModel>> anchor = anchor_;
    // The backend is shared and may outlive the model, so the observer holds only the weak anchor
    // and locks it on the main thread.
    services_.backend->observeAutomaticallyChecks([anchor](bool value) {
        postToMain([anchor, value] {
            const auto held = anchor.lock();
            if (UpdateModel* model = held ? held->object() : nullptr) {
                model->setAutomaticallyChecks(value);
            }
        });
    });
    logger_.notice(std::string("Software updater started automaticallyChecks=") +
                   (automaticallyChecks_ ? "true" : "false"));
}

void UpdateModel::setAutomaticallyChecks(bool automaticallyChecks) {
    if (assignIfChanged(automaticallyChecks_, automaticallyChecks)) {
        Q_EMIT automaticallyChecksChanged();
    }
    // The comparison ends the round trip: a value reported by the backend matches what it already
    // holds and is not written back.
    if (started_ && services_.backend->automaticallyChecksForUpdates() != automaticallyChecks) {
        services_.backend->setAutomaticallyChecksForUpdates(automaticallyChecks);
    }
}

void UpdateModel::checkForUpdates() {
    services_.bringToFront();
    if (!started_) {
        showAlert(QString::fromStdString(startupError_.value_or("The update service is unavailable.")));
        return;
    }
    if (!services_.backend->canCheckForUpdates()) {
        showAlert(QStringLiteral("An update check is already in progress. Look for the open update window."));
        return;
    }
    logger_.info("Update check requested");
    services_.backend->checkForUpdates();
}

void UpdateModel::showAlert(QString informativeText) {
    // The lambda captures nothing: parameters are copied into the coroutine's frame, whereas
    // captures would go with the lambda object while the alert is still open.
    TaskHandle::start([](std::stop_token, AlertPresenter present,
                         Alert alert) -> QCoro::Task<> { co_await present(alert); },
                      services_.alert, Alert{alertTitle, std::move(informativeText), {QStringLiteral("OK")}});
}

QCoro::Task<> UpdateModel::waitForDownloadsIfAsked() {
    if (!services_.hasDownloadsInProgress()) {
        co_return;
    }
    // The model may be destroyed during each co_await below, so members are touched again only
    // after self is tested.
    QPointer self(this);
    services_.bringToFront();
    Alert question{
        QStringLiteral("Install the update now?"),
        QStringLiteral("Quillmere is downloading. Installing now stops those downloads while Quillmere "
                       "restarts, and they resume from where they stopped afterwards."),
        {QStringLiteral("Install Now"), QStringLiteral("Install After Downloads")}};
    // A local copy keeps the presenter alive while it is awaited, even if the model goes; the
    // sleeper is copied below for the same reason.
    const AlertPresenter present = services_.alert;
    const int choice = co_await present(std::move(question));
    if (!self) {
        co_return;
    }
    // Only index 0 installs now. Both 1 and -1, an alert closed without a choice, wait for the
    // downloads.
    if (choice == 0) {
        logger_.notice("Installing the update with downloads in progress; they resume after the restart");
        co_return;
    }
    logger_.notice("Update installation waits for the downloads in progress");
    const auto sleeper = sleeper_;
    while (self && services_.hasDownloadsInProgress()) {
        // co_await is not allowed inside a catch handler, so the failure is carried out in this
        // flag.
        bool slept = true;
        try {
            co_await sleeper->sleep(std::chrono::seconds(1), {});
        } catch (const std::exception&) {
            slept = false;
        }
        if (!slept) {
            // Without a timer of the continuous clock, an event-loop timer keeps the question from spinning.
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(std::chrono::seconds(1));
            co_await qCoro(timer).waitForTimeout();
        }
    }
    if (self) {
        logger_.notice("Downloads finished; installing the update");
    }
}

bool UpdateModel::postponeRelaunch(std::function<void()> install) {
    // The answer is given at once, on whichever thread the updater calls; the question and the
    // wait follow on the main thread.
    std::weak_ptr<MainAnchor<UpdateModel>> anchor = anchor_;
    postToMain([anchor, install = std::move(install)] {
        const auto held = anchor.lock();
        UpdateModel* model = held ? held->object() : nullptr;
        if (model == nullptr) {
            return;
        }
        TaskHandle::start(
            [](std::stop_token, QPointer<UpdateModel> model, std::function<void()> install) -> QCoro::Task<> {
                co_await model->waitForDownloadsIfAsked();
                // The wait also ends when the model is destroyed, and then the installer is not
                // called.
                if (model) {
                    install();
                }
            },
            QPointer(model), install);
    });
    return true;
}

void UpdateModel::updateCheckAborted(std::string domain, long long code) {
    std::weak_ptr<MainAnchor<UpdateModel>> anchor = anchor_;
    postToMain([anchor, domain = std::move(domain), code] {
        const auto held = anchor.lock();
        if (UpdateModel* model = held ? held->object() : nullptr) {
            model->logger_.info("Software updater ended an update check: " + domain + " " +
                                std::to_string(code));
        }
    });
}

} // namespace quillmere
