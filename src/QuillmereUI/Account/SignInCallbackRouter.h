#pragma once

#include "QuillmereBackend/BackendLoggers.h"
#include "QuillmereLogging/AppLogger.h"

#include <QString>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// Brings a browser's return to the sign-in that waits for it. The browser ends a sign-in by opening an
// address of the application's own scheme; the desktop starts a second process with it, which hands it to
// this one, and route() passes it on. A callback is taken only by a sign-in that expects its scheme and its
// "state" item, because any program can open such an address: a stray or late one is dropped and must not
// end the sign-in under way. Main thread.
class SignInCallbackRouter {
public:
    // Keeps a sign-in's expectation while it lives.
    class Registration {
    public:
        Registration() = default;
        ~Registration();
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

    private:
        friend class SignInCallbackRouter;
        Registration(SignInCallbackRouter* router, std::uint64_t id) : router_(router), id_(id) {}

        SignInCallbackRouter* router_ = nullptr;
        std::uint64_t id_ = 0;
    };

    explicit SignInCallbackRouter(AppLogger logger = accountLogger());
    SignInCallbackRouter(const SignInCallbackRouter&) = delete;
    SignInCallbackRouter& operator=(const SignInCallbackRouter&) = delete;

    // The process's router, which the one-process forwarding feeds.
    static SignInCallbackRouter& shared();

    // The first routed callback with this scheme (letter case aside) and exactly one "state" item equal to
    // `state` goes to `deliver`, as it was received, once. The router must outlive the registration.
    [[nodiscard]] Registration expect(std::string scheme, std::string state,
                                      std::function<void(std::string callback)> deliver);

    // Hands an address that reached this process to the sign-in that expects it; true when one took it.
    // Anything else is dropped with a NOTICE line that never holds the address.
    bool route(const QString& callback);

    // How many sign-ins wait for a callback.
    std::size_t waiting() const { return waiters_.size(); }

    // The value of the address's one "state" item; none when it has none or several.
    static std::optional<std::string> stateOf(const QUrl& url);

private:
    struct Waiter {
        std::uint64_t id;
        std::string scheme;
        std::string state;
        std::function<void(std::string)> deliver;
    };

    void remove(std::uint64_t id);

    AppLogger logger_;
    std::vector<Waiter> waiters_;
    std::uint64_t nextID_ = 1;
};

} // namespace quillmere
