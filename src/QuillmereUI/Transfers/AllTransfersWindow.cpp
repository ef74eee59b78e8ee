/*
 * Hosts a QueuePane built without a particular connection and ties the window's visible life to a
 * claim and release pair supplied by its services. The first show that isn't spontaneous claims
 * and then starts an asynchronous restore, which opens a connection window for each saved
 * identifier. Closing or destroying the window gives the claim back.
 */
#include "QuillmereUI/Transfers/AllTransfersWindow.h"

#include <QCloseEvent>
#include <QShowEvent>

namespace quillmere {

AllTransfersWindow::AllTransfersWindow(QuillmereModel& model, Services services, QWidget* parent)
    : QMainWindow(parent), services_(std::move(services)) {
    setObjectName(QStringLiteral("all-transfers-window"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(tr("All Transfers"));
    QueuePane::Services paneServices = services_.pane;
    // A callback already set on the pane's own services wins; the window's is only the fallback.
    if (!paneServices.openConnectionWindow) {
        paneServices.openConnectionWindow = services_.openConnectionWindow;
    }
    pane_ = new QueuePane(model, std::nullopt, std::move(paneServices), this);
    pane_->setMinimumSize(minimumContentSize);
    setCentralWidget(pane_);
}

AllTransfersWindow::~AllTransfersWindow() {
    // Stop the restore first, so that it opens no more windows for one that is going away. The
    // release does nothing if an accepted close already did it.
    restoring_.cancel();
    release();
}

// A window coming back from the taskbar is shown again spontaneously: it is the same open window.
void AllTransfersWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!event->spontaneous() && !claimed_) {
        claim();
        restoreWindows();
    }
}

void AllTransfersWindow::closeEvent(QCloseEvent* event) {
    QMainWindow::closeEvent(event);
    if (event->isAccepted()) {
        release();
    }
}

void AllTransfersWindow::claim() {
    claimed_ = true;
    if (services_.claim) {
        services_.claim();
    }
}

void AllTransfersWindow::release() {
    // The exchange clears the flag before the callback runs, so each claim is released at most
    // once, and a window never shown releases nothing.
    if (!std::exchange(claimed_, false)) {
        return;
    }
    if (services_.release) {
        services_.release();
    }
}

void AllTransfersWindow::restoreWindows() {
    if (!services_.takeWindowsToRestore) {
        return;
    }
    restoring_ = TaskHandle::start(
        [](std::stop_token stop, QPointer<AllTransfersWindow> window) -> QCoro::Task<> {
            // Copied into the coroutine, because the window and its services may be destroyed
            // while the call is awaited.
            const auto take = window->services_.takeWindowsToRestore;
            const RestoredWindows restored = co_await take();
            // The wait may have outlived the window, so the guarded pointer is tested before any
            // member is read.
            if (!window || stop.stop_requested() || !window->services_.openConnectionWindow) {
                co_return;
            }
            const auto open = window->services_.openConnectionWindow;
            for (const UUID& id : restored.connections) {
                open(id);
            }
        },
        QPointer(this));
}

} // namespace quillmere
