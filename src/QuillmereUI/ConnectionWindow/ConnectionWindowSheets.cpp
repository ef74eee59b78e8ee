/*
 * Keeps three dialogs of the connection window in step with the state behind them: the editor
 * request, the profile waiting to be deleted and the browser's host challenge. The show functions
 * compare the dialog on screen with that state, return when the two already match, and otherwise
 * dismiss the old dialog before they open a new one. Answers come back through the finished signal
 * or the callbacks given to the dialog, and are matched by id or pointer so that a late one can't
 * clear a newer question. Trusting a host key runs as a user operation, which stores the key and
 * then loads the requested folder.
 */
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/ConnectionWindow/ConnectionWindow.h"
#include "QuillmereUI/ConnectionWindow/DeleteConnection.h"
#include "QuillmereUI/ConnectionWindow/HostApprovalDialog.h"
#include "QuillmereUI/ConnectionWindow/UserOperation.h"

#include <QDialog>

namespace quillmere {

namespace {

// Closes a sheet the window no longer wants without it counting as the user's answer.
void dismiss(QDialog* sheet) {
    if (sheet == nullptr) {
        return;
    }
    // This has to come first: done() emits finished, and the handlers connected to it would take
    // the closing for an answer.
    sheet->disconnect();
    sheet->done(QDialog::Rejected);
    sheet->deleteLater();
}

// Trusting the key: the model stores it, then the folder that met the question loads with it. A failure
// leaves the question, and so the sheet, in place.
QCoro::Task<> trustAndLoad(QPointer<QuillmereModel> model, QPointer<BrowserModel> browser,
                           HostChallenge challenge) {
    if (!model) {
        co_return;
    }
    const ConnectionProfile trusted = co_await model->trustHostKey(challenge.profile, challenge.key);
    // Checked again after the await, because the model or the browser may have been destroyed
    // while the key was being stored.
    if (!model || !browser) {
        co_return;
    }
    if (browser->challenge() && browser->challenge()->id == challenge.id) {
        browser->setChallenge(std::nullopt);
    }
    browser->load(challenge.requestedPath, trusted, model->connector(), std::nullopt);
}

} // namespace

void ConnectionWindow::setEditorRequest(std::optional<EditorRequest> request) {
    if (editor_ == request) {
        return;
    }
    editor_ = std::move(request);
    showEditor();
}

void ConnectionWindow::showEditor() {
    if (editorSheet_ != nullptr && editor_ && editorSheetRequest_ == editor_->id) {
        return;
    }
    dismiss(std::exchange(editorSheet_, nullptr));
    editorSheetRequest_.reset();
    if (!editor_ || !parts_.editor || gone_) {
        return;
    }
    QDialog* sheet = parts_.editor(editor_->profile, this);
    if (sheet == nullptr) {
        // Without a dialog the request is over. If it stayed set, setEditorRequest would take the
        // same request for one already handled and return early.
        editor_.reset();
        return;
    }
    editorSheet_ = sheet;
    editorSheetRequest_ = editor_->id;
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    connect(sheet, &QDialog::finished, this, [this, id = editor_->id, edited = editor_->profile](int result) {
        // However the editor closed, the request is over, unless another one has replaced it meanwhile.
        if (editor_ && editor_->id == id) {
            editor_.reset();
            editorSheet_ = nullptr;
            editorSheetRequest_.reset();
        }
        // Called after the members are cleared, so that a request set from within it isn't wiped
        // by this handler.
        editorFinished(result, edited);
    });
    sheet->open();
}

void ConnectionWindow::setDeleting(std::optional<ConnectionProfile> profile) {
    deleting_ = std::move(profile);
    showDeletion();
}

void ConnectionWindow::showDeletion() {
    if (!deleting_) {
        dismiss(std::exchange(deletionAlert_, nullptr));
        return;
    }
    // Whole profiles are compared, so a changed profile gets a new alert with matching text.
    if (deletionAlert_ != nullptr && deletionAlert_->profile() == *deleting_) {
        return;
    }
    dismiss(std::exchange(deletionAlert_, nullptr));
    auto* alert = new DeleteConnection(model_, *deleting_, this);
    deletionAlert_ = alert;
    connect(alert, &QDialog::finished, this, [this, alert] {
        if (deletionAlert_ == alert) {
            deletionAlert_ = nullptr;
            deleting_.reset();
        }
    });
    alert->open();
}

void ConnectionWindow::showHostChallenge() {
    const std::optional<HostChallenge>& challenge = browser_->challenge();
    if (hostSheet_ != nullptr && challenge && hostSheet_->challenge().id == challenge->id) {
        return;
    }
    dismiss(std::exchange(hostSheet_, nullptr));
    if (!challenge || gone_) {
        return;
    }
    // The callbacks get copies, since challenge refers to the browser's own optional, which can
    // change while the dialog is open.
    const UUID id = challenge->id;
    auto* sheet = new HostApprovalDialog(
        *challenge, [this, id] { cancelHostChallenge(id); },
        [this, shown = *challenge] { trustHostChallenge(shown); }, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    hostSheet_ = sheet;
    sheet->open();
}

void ConnectionWindow::cancelHostChallenge(const UUID& challengeID) {
    // Only the question this sheet showed: a newer one has a sheet of its own.
    browser_->declineChallenge(challengeID);
}

void ConnectionWindow::trustHostChallenge(const HostChallenge& challenge) {
    // The operation holds guarded pointers instead of the window, so it can outlast the window.
    QPointer<QuillmereModel> model(&model_);
    QPointer<BrowserModel> browser(browser_);
    startUserOperation(model_,
                       [model, browser, challenge] { return trustAndLoad(model, browser, challenge); });
}

} // namespace quillmere
