#pragma once

#include "QuillmereBackend/BackendLoggers.h"
#include "QuillmereLogging/AppLogger.h"
#include "QuillmereUI/Account/SignInCallbackRouter.h"
#include "QuillmereUI/Account/UrlOpener.h"
#include "QuillmereUI/Toolkit/Async.h"

#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>

namespace quillmere {

// Runs the browser part of a web sign-in for the account model.
class BrowserOpener {
public:
    virtual ~BrowserOpener() = default;
    // Shows the sign-in page `url` for a sign-in started from `window` and returns the address through which
    // the page came back to `scheme`, as received; none when the user closed the sign-in. May throw (the
    // browser could not start). Main thread.
    virtual QCoro::Task<std::optional<std::string>> open(std::string url, std::string scheme,
                                                         QPointer<QWidget> window) = 0;
};

// The application's opener: one BrowserSession over the window for each sign-in, kept until it ends.
class BrowserSessionOpener final : public BrowserOpener {
public:
    explicit BrowserSessionOpener(SignInCallbackRouter& router = SignInCallbackRouter::shared(),
                                  std::shared_ptr<UrlOpener> urlOpener = UrlOpener::desktop(),
                                  AppLogger logger = accountLogger());

    QCoro::Task<std::optional<std::string>> open(std::string url, std::string scheme,
                                                 QPointer<QWidget> window) override;

private:
    SignInCallbackRouter& router_;
    std::shared_ptr<UrlOpener> urlOpener_;
    AppLogger logger_;
};

} // namespace quillmere
