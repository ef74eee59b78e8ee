/*
 * Ends the account on this computer, either by signing out or by deleting it at the service. Both
 * operations claim the activity, call the service on the pool with copied values, and then remove
 * the stored account through persist() if the session is still the same. They differ on failure: a
 * sign-out goes on locally, while a deletion keeps the account and reports the error.
 */
#include "QuillmereUI/Account/AccountModel.h"
#include "QuillmereUI/Toolkit/PlatformWording.h"

namespace quillmere {

QCoro::Task<> AccountModel::signOut() {
    if (activity_ != Activity::idle || !account_) {
        co_return;
    }
    QPointer self(this);
    setActivity(Activity::signingOut);
    logger_.notice("Signing out account " + accountPrefix());
    const std::string token = account_->token;
    // An expired account has an empty token, so there is no session to end and only the local part
    // runs.
    if (!token.empty()) {
        const BackendClient client = client_;
        const std::stop_token stop = stopToken();
        std::exception_ptr failure;
        try {
            co_await onPool([&] { client.endSession(token, stop); });
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self) {
            co_return;
        }
        // The local sign-out does not depend on the service.
        if (failure) {
            logger_.warning(
                "The service could not be told about the sign-out; the session lapses on its own; " +
                diagnosticText(failure));
        }
    }
    // The account may have been replaced during the call; a newer one must not be removed.
    if (isCurrentSession(token)) {
        expiredSessionToken_.reset();
        co_await persist(std::nullopt);
        if (!self) {
            co_return;
        }
    }
    setActivity(Activity::idle);
}

QCoro::Task<> AccountModel::deleteAccount() {
    // Deletion needs a session token, so an expired account is turned away here.
    if (activity_ != Activity::idle || !isSignedIn()) {
        co_return;
    }
    QPointer self(this);
    setActivity(Activity::deleting);
    logger_.notice("Deleting account " + accountPrefix() + " at the user's request");
    const std::string token = account_->token;
    const BackendClient client = client_;
    const std::stop_token stop = stopToken();
    std::exception_ptr failure;
    try {
        co_await onPool([&] { client.deleteAccount(token, stop); });
    } catch (...) {
        // C++ does not allow co_await in a handler, so the error is carried out to be awaited in
        // fail() below.
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        std::string title(deletionFailedTitle);
        std::string during = "account deletion";
        co_await fail(failure, token, std::move(title), std::move(during));
    } else if (isCurrentSession(token)) {
        expiredSessionToken_.reset();
        // Awaited before the notice is set, because persist() itself sets or clears the notice and
        // would overwrite this one.
        const bool removed = co_await persist(std::nullopt);
        if (!self) {
            co_return;
        }
        logger_.notice("Account deleted");
        std::string text = "Your Quillmere account has been deleted.";
        if (!removed) {
            text += platformWording(std::string_view(" The saved sign-in could not be removed from this Mac. "
                                                     "Quillmere will ignore it at launch."));
        }
        Notice deleted{std::string(deletedTitle), std::move(text)};
        setNotice(std::move(deleted));
    }
    // The wait in fail() is not followed by a check of its own, so the model may be gone here.
    if (self) {
        setActivity(Activity::idle);
    }
}

} // namespace quillmere
