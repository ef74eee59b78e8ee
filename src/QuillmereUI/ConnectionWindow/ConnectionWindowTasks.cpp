/*
 * Ties the window to the model under one identifier and keeps its browser on the connection that
 * identifier stands for. A new identifier renames the window, moves its claim in the model and
 * refreshes the shown profile, which decides whether the browser shows, reconnects or stops.
 * Restoration runs as a cancellable task that gives the first restored connection to this window
 * if it has none, and opens further windows for the rest. goAway ends all of this once.
 */
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/ConnectionWindow/ConnectionWindow.h"
#include "QuillmereUI/ConnectionWindow/RemoteFilesPane.h"
#include "QuillmereUI/Shell/WindowOpener.h"

namespace quillmere {

void ConnectionWindow::setWindowID(UUID id) {
    if (id == windowID_) {
        return;
    }
    windowID_ = id;
    setObjectName(QStringLiteral("connection-window-") + QString::fromStdString(windowID_.uuidString()));
    opener_.rekeyConnectionWindow(this, windowID_);
    // A window without a claim doesn't make one here; one that has a claim moves it to the new
    // identifier.
    if (claimedID_) {
        claim();
    }
    update();
    showInstanceProfile();
}

void ConnectionWindow::claim() {
    if (claimedID_ == windowID_) {
        return;
    }
    if (claimedID_) {
        model_.releaseWindow(*claimedID_);
    }
    model_.claimWindow(windowID_);
    claimedID_ = windowID_;
}

void ConnectionWindow::goAway() {
    if (gone_) {
        return;
    }
    // Set before the steps below, so that a call coming back here returns at once and
    // showInstanceProfile does nothing more.
    gone_ = true;
    if (claimedID_) {
        model_.releaseWindow(*claimedID_);
        claimedID_.reset();
    }
    restoration_.cancel();
    stopBrowsing();
}

void ConnectionWindow::showInstanceProfile() {
    if (!shownOnce_ || gone_) {
        return;
    }
    const std::optional<ConnectionInstance> current = instance();
    const bool deleted = connectionDeleted();
    std::optional<ConnectionProfile> key;
    if (current && !deleted) {
        key = current->profile;
    }
    // An equal profile published again must not start the browser over.
    if (shownProfile_ && *shownProfile_ == key) {
        return;
    }
    // Two levels: an empty outer optional means nothing was shown yet, an empty inner one that
    // there was no usable connection. Only a real earlier profile can make serverChanged true, so
    // going from no connection to a first one doesn't count as a change of server.
    const std::optional<std::optional<ConnectionProfile>> previous = std::exchange(shownProfile_, key);
    if (deleted) {
        // Nothing more is read through a deleted connection; its downloads go on in the queue.
        stopBrowsing();
        if (browser_->challenge()) {
            browser_->setChallenge(std::nullopt);
        }
        browsingStopped_ = true;
        return;
    }
    if (!current) {
        return;
    }
    // Another server (the window took the profile as saved after an edit of it): the folder on show and the
    // session belong to the old one.
    const bool serverChanged = previous && previous->has_value() && !(*previous)->hasSameServer(*key);
    // Reads and clears the flag in one step, so a connection that is back after its deletion
    // reconnects once.
    const bool stopped = std::exchange(browsingStopped_, false);
    if (serverChanged || stopped) {
        browser_->reconnect(*key, model_.connector());
        return;
    }
    browser_->show(*key, model_.connector(), model_.browserPath(current->id));
}

void ConnectionWindow::recordPath() {
    const std::optional<ConnectionInstance> current = instance();
    const std::string& path = browser_->path();
    if (current && !path.empty()) {
        model_.setBrowserPath(path, current->id);
    }
}

void ConnectionWindow::sortChanged(const RemoteSort& sort) {
    sort_ = sort;
    sort_.save(*model_.defaults());
}

void ConnectionWindow::startRestoration() {
    restoration_ = TaskHandle::start(
        [](std::stop_token stop, QPointer<ConnectionWindow> self,
           QPointer<QuillmereModel> model) -> QCoro::Task<> {
            if (!model) {
                co_return;
            }
            const std::string requester(restorationRequester);
            const RestoredWindows restored = co_await model->takeWindowsToRestore(requester);
            // By now the window may be gone, or goAway may have cancelled the task.
            if (!self || stop.stop_requested()) {
                co_return;
            }
            self->restore(restored);
        },
        QPointer(this), QPointer(&model_));
}

void ConnectionWindow::restore(const RestoredWindows& restored) {
    auto next = restored.connections.begin();
    // With A, B and C restored, a window without an instance becomes A and opens B and C; a window
    // that has one opens all three.
    if (!instance() && next != restored.connections.end()) {
        setWindowID(*next);
        ++next;
    }
    for (; next != restored.connections.end(); ++next) {
        opener_.openConnectionWindow(*next);
    }
    if (restored.allTransfers) {
        opener_.openAllTransfers();
    }
}

} // namespace quillmere
