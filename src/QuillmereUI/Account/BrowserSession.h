#pragma once

#include "QuillmereBackend/BackendLoggers.h"
#include "QuillmereCore/DiagnosticError.h"
#include "QuillmereLogging/AppLogger.h"
#include "QuillmereUI/Account/SignInCallbackRouter.h"
#include "QuillmereUI/Account/UrlOpener.h"
#include "QuillmereUI/Toolkit/Async.h"

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace quillmere {

// The browser could not be started.
class BrowserSessionError : public std::exception, public DiagnosticError {
public:
    // "Quillmere could not open your browser."
    const char* what() const noexcept override;
    std::string diagnosticText() const override { return "BrowserSessionError.couldNotStart"; }
    friend bool operator==(const BrowserSessionError&, const BrowserSessionError&) { return true; }
};

// One web sign-in in the user's browser. The page is opened in the browser; a dialog on the anchor window
// tells the user to go on there and offers Cancel; the page returns through an address of the application's
// own scheme, which reaches this process through the callback router. Construct, call open() once, await
// it, drop the object. Main thread.
class BrowserSession final : public QObject {
    Q_OBJECT

public:
    static constexpr const char* waitingText = "Continue signing in with Apple in your browser.";

    explicit BrowserSession(QWidget* anchor, SignInCallbackRouter& router = SignInCallbackRouter::shared(),
                            std::shared_ptr<UrlOpener> opener = UrlOpener::desktop(),
                            AppLogger logger = accountLogger());
    ~BrowserSession() override;

    QWidget* anchor() const { return anchor_; }

    // Opens `url` and waits for the callback of `scheme` that carries the "state" item of `url`: returns it
    // as received, or none when the user cancelled or the anchor window went away. Throws
    // BrowserSessionError when the browser cannot be started (or `url` has no single "state" item, which
    // no callback could be matched to), with one ERROR line.
    QCoro::Task<std::optional<std::string>> open(std::string url, std::string scheme);

    // The waiting dialog while open() waits; null otherwise.
    QMessageBox* dialog() const { return dialog_; }

private:
    [[noreturn]] void failToStart();
    void showDialog(const std::shared_ptr<Continuation<std::optional<std::string>>>& result);
    void closeDialog();

    QPointer<QWidget> anchor_;
    SignInCallbackRouter& router_;
    std::shared_ptr<UrlOpener> opener_;
    AppLogger logger_;
    QPointer<QMessageBox> dialog_;
    std::shared_ptr<Continuation<std::optional<std::string>>> waiting_;
    SignInCallbackRouter::Registration registration_;
};

} // namespace quillmere
