#include "QuillmereUI/Account/BrowserOpener.h"

#include "QuillmereUI/Account/BrowserSession.h"

namespace quillmere {

BrowserSessionOpener::BrowserSessionOpener(SignInCallbackRouter& router, std::shared_ptr<UrlOpener> urlOpener,
                                           AppLogger logger)
    : router_(router), urlOpener_(std::move(urlOpener)), logger_(std::move(logger)) {}

QCoro::Task<std::optional<std::string>> BrowserSessionOpener::open(std::string url, std::string scheme,
                                                                   QPointer<QWidget> window) {
    // The session lives in this frame until its page has come back or been given up.
    BrowserSession session(window.data(), router_, urlOpener_, logger_);
    co_return co_await session.open(std::move(url), std::move(scheme));
}

} // namespace quillmere
