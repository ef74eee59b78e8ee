#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/ConnectionWindow/ConnectionWindow.h"
#include "QuillmereUI/ConnectionWindow/UserOperation.h"

#include <QDialog>
#include <algorithm>

// How the window's connection follows the saved profile and the user's requests to connect again.

namespace quillmere {

namespace {

QCoro::Task<> connectWithSavedProfile(QPointer<QuillmereModel> model, UUID instanceID) {
    if (model) {
        co_await model->connectWithSavedProfile(instanceID);
    }
}

} // namespace

void ConnectionWindow::followSavedProfile() {
    if (!shownOnce_ || gone_ || connectionDeleted()) {
        return;
    }
    const std::optional<ConnectionInstance> current = instance();
    if (!current) {
        return;
    }
    const auto& profiles = model_.profiles();
    const auto saved = std::find_if(profiles.begin(), profiles.end(), [&](const ConnectionProfile& profile) {
        return profile.id == current->profile.id;
    });
    // An edit that keeps the server reaches the instance with the refresh that publishes it.
    if (saved == profiles.end() || saved->hasSameServer(current->profile)) {
        return;
    }
    // A window browsing a folder keeps the server it shows, as the downloads queued from it do; one whose
    // connection failed, or that holds none, connects to the server as it is saved now.
    if (!browser_->error() && browser_->session()) {
        return;
    }
    if (savedProfileAsked_ == *saved) {
        return;
    }
    savedProfileAsked_ = *saved;
    takeSavedProfile();
}

void ConnectionWindow::takeSavedProfile() {
    startUserOperation(
        model_, [model = QPointer(&model_), id = windowID_] { return connectWithSavedProfile(model, id); });
}

void ConnectionWindow::editorFinished(int result, const std::optional<ConnectionProfile>& edited) {
    const std::optional<ConnectionInstance> current = instance();
    if (result != QDialog::Accepted || !edited || !current || current->profile.id != edited->id || gone_) {
        return;
    }
    // The user corrected this window's connection: whatever changed, the window connects with it.
    takeSavedProfile();
}

void ConnectionWindow::reconnect() {
    if (!shownOnce_ || gone_ || connectionDeleted()) {
        return;
    }
    const std::optional<ConnectionInstance> current = instance();
    // A pending question is what connecting again would ask.
    if (!current || browser_->challenge()) {
        return;
    }
    browser_->reconnect(current->profile, model_.connector());
}

void ConnectionWindow::stopBrowsing() {
    browser_->task().cancel();
    browser_->setTask({});
    browser_->closeSession();
}

} // namespace quillmere
