/*
 * Matches returning addresses to waiting sign-ins by scheme and state. expect() stores a waiter
 * under a fresh id and returns a Registration that removes it by that id when destroyed or
 * overwritten. route() removes the waiter it matches before delivering, so the later removal by
 * its Registration finds nothing and does no harm.
 */
#include "QuillmereUI/Account/SignInCallbackRouter.h"

#include <QUrlQuery>
#include <algorithm>
#include <optional>
#include <utility>

namespace quillmere {

SignInCallbackRouter::Registration::~Registration() {
    if (router_ != nullptr) {
        router_->remove(id_);
    }
}

// The source loses its router pointer, so its destructor will not remove the waiter that now
// belongs to this object.
SignInCallbackRouter::Registration::Registration(Registration&& other) noexcept
    : router_(std::exchange(other.router_, nullptr)), id_(other.id_) {}

SignInCallbackRouter::Registration&
SignInCallbackRouter::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        // The expectation held until now ends first; assigning an empty Registration is therefore
        // a way to cancel.
        if (router_ != nullptr) {
            router_->remove(id_);
        }
        router_ = std::exchange(other.router_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

SignInCallbackRouter::SignInCallbackRouter(AppLogger logger) : logger_(std::move(logger)) {}

std::optional<std::string> SignInCallbackRouter::stateOf(const QUrl& url) {
    std::optional<std::string> state;
    // Values are compared decoded: `state=a%2Fb` yields "a/b", for the page address as for the
    // callback.
    for (const auto& [name, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
        if (name != QLatin1String("state")) {
            continue;
        }
        // A second item makes the address ambiguous: `state=a&state=b` yields none, not "a".
        if (state) {
            return std::nullopt;
        }
        state = value.toStdString();
    }
    return state;
}

SignInCallbackRouter& SignInCallbackRouter::shared() {
    static SignInCallbackRouter router;
    return router;
}

SignInCallbackRouter::Registration
SignInCallbackRouter::expect(std::string scheme, std::string state,
                             std::function<void(std::string callback)> deliver) {
    const std::uint64_t id = nextID_++;
    // The scheme is lowered here because route() compares it exactly with the lower-case form from
    // QUrl.
    waiters_.push_back(
        {id, QString::fromStdString(scheme).toLower().toStdString(), std::move(state), std::move(deliver)});
    return Registration(this, id);
}

bool SignInCallbackRouter::route(const QString& callback) {
    const QUrl url(callback, QUrl::StrictMode);
    const std::optional<std::string> state = url.isValid() ? stateOf(url) : std::nullopt;
    // QUrl gives the scheme in lower case.
    const std::string scheme = url.scheme().toStdString();
    // An invalid address or one without a single state leaves `state` empty and matches no waiter.
    // If two waiters share scheme and state, the earlier registered one is taken.
    const auto waiter = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& candidate) {
        return state && candidate.scheme == scheme && candidate.state == *state;
    });
    if (waiter == waiters_.end()) {
        logger_.notice("A sign-in callback that no sign-in expects was dropped");
        return false;
    }
    // Taken out first: a callback is used once, and the delivery may end the registration.
    const auto deliver = std::move(waiter->deliver);
    waiters_.erase(waiter);
    deliver(callback.toStdString());
    return true;
}

void SignInCallbackRouter::remove(std::uint64_t id) {
    // An id that is no longer listed is simply ignored.
    std::erase_if(waiters_, [id](const Waiter& waiter) { return waiter.id == id; });
}

} // namespace quillmere
