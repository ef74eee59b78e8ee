/*
 * Runs one browser sign-in as a coroutine that waits on a single shared result. The router's
 * callback, the dialog's closing and the destructor each resume that result, the first with the
 * callback address and the other two with none. Once it wakes, open() drops the registration and
 * closes the dialog, provided the session still exists.
 */
#include "QuillmereUI/Account/BrowserSession.h"

#include <QAbstractButton>
#include <QByteArray>
#include <utility>

namespace quillmere {

const char* BrowserSessionError::what() const noexcept {
    return "Quillmere could not open your browser.";
}

BrowserSession::BrowserSession(QWidget* anchor, SignInCallbackRouter& router,
                               std::shared_ptr<UrlOpener> opener, AppLogger logger)
    : anchor_(anchor), router_(router), opener_(std::move(opener)), logger_(std::move(logger)) {}

// Also covers destruction while open() is suspended; `registration_` removes its router entry when
// the members are destroyed after this body.
BrowserSession::~BrowserSession() {
    // A caller still waiting learns that the sign-in ended without a callback.
    if (waiting_) {
        waiting_->resume(std::nullopt);
    }
    closeDialog();
}

QCoro::Task<std::optional<std::string>> BrowserSession::open(std::string url, std::string scheme) {
    // The session can be destroyed during the wait below, so this pointer decides whether members
    // may still be touched afterwards.
    QPointer self(this);
    const QUrl address = QUrl::fromEncoded(QByteArray::fromStdString(url), QUrl::StrictMode);
    const std::optional<std::string> state =
        address.isValid() ? SignInCallbackRouter::stateOf(address) : std::nullopt;
    if (!state) {
        failToStart();
    }
    // Shared ownership keeps the result valid for the lambdas that hold it, even after the session
    // has gone.
    auto result = std::make_shared<Continuation<std::optional<std::string>>>();
    waiting_ = result;
    // Registered before the browser starts, so that even an immediate return finds its waiter.
    registration_ = router_.expect(std::move(scheme), *state,
                                   [result](std::string callback) { result->resume(std::move(callback)); });
    if (!opener_->open(address)) {
        // No dialog exists yet, so undoing the registration and the waiter restores the idle state
        // before the throw.
        registration_ = {};
        waiting_.reset();
        failToStart();
    }
    showDialog(result);
    std::optional<std::string> callback = co_await *result;
    if (self) {
        registration_ = {};
        waiting_.reset();
        closeDialog();
    }
    co_return callback;
}

void BrowserSession::failToStart() {
    logger_.error("The browser session could not start");
    throw BrowserSessionError();
}

void BrowserSession::showDialog(const std::shared_ptr<Continuation<std::optional<std::string>>>& result) {
    auto* dialog = new QMessageBox(anchor_);
    dialog->setObjectName("browser-session-dialog");
    dialog->setWindowTitle(QStringLiteral("Sign in with Apple"));
    dialog->setIcon(QMessageBox::Information);
    dialog->setTextFormat(Qt::PlainText);
    dialog->setText(QString::fromUtf8(waitingText));
    dialog->setStandardButtons(QMessageBox::Cancel);
    dialog->button(QMessageBox::Cancel)->setObjectName("browser-session-cancel");
    // Window modality needs a parent window to block; without an anchor the dialog blocks the
    // whole application.
    dialog->setWindowModality(anchor_ ? Qt::WindowModal : Qt::ApplicationModal);
    // Cancel, Escape, the close button, or the anchor window going away (which takes the dialog with it):
    // the user closed the sign-in.
    connect(dialog, &QDialog::finished, this, [result] { result->resume(std::nullopt); });
    connect(dialog, &QObject::destroyed, this, [result] { result->resume(std::nullopt); });
    dialog_ = dialog;
    dialog->open();
}

void BrowserSession::closeDialog() {
    if (!dialog_) {
        return;
    }
    // Disconnected first, so that hiding and deleting the dialog here is not reported as a
    // cancellation. deleteLater() keeps the object alive until control returns to the event loop,
    // in case a signal of the dialog led here.
    dialog_->disconnect(this);
    dialog_->hide();
    dialog_->deleteLater();
    dialog_ = nullptr;
}

} // namespace quillmere
