/*
 * Turns an Apple authorization into the signed-in account of this computer, in two forms. The
 * native form runs prepare(), which leaves a nonce and a state in the model, and then
 * completeSignIn(), which checks the answer against them. The browser form keeps its secrets local
 * to one coroutine. Both pass beginSignIn(), talk to the service on the pool, and end in
 * adoptSignIn() or failSignIn(). Each remembers the token it started with and drops its result if
 * the account's token differs after a wait.
 */
#include "QuillmereBackend/AppleWebSignIn.h"
#include "QuillmereBackend/BackendError.h"
#include "QuillmereBackend/BackendToken.h"
#include "QuillmereCore/Unicode.h"
#include "QuillmereUI/Account/AccountModel.h"

namespace quillmere {

namespace {

// Missing bytes and bytes that are not valid UTF-8 both give none, so callers handle one kind of
// absence.
std::optional<std::string> utf8Text(const std::optional<Bytes>& bytes) {
    if (!bytes) {
        return std::nullopt;
    }
    std::string text = stringOf(*bytes);
    if (!unicode::isValidUTF8(text)) {
        return std::nullopt;
    }
    return text;
}

// Whether an authorization is one this sign-in can use: an Apple ID credential for the request in flight,
// carrying an identity token in UTF-8.
bool isUsable(const AppleAuthorization& authorization, const std::optional<std::string>& pendingNonce,
              const std::optional<std::string>& pendingState) {
    // Without a pending nonce no request is in flight: completeSignIn() clears it at its end, so a
    // second answer to the same request is refused here.
    const auto& credential = authorization.credential;
    return credential && pendingNonce && credential->state == pendingState &&
           utf8Text(credential->identityToken).has_value();
}

// The type of a stored exception can only be learned by rethrowing it. `error` must not be null,
// which the callers check first.
bool isTransportFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const BackendError& backendError) {
        return backendError.kind() == BackendError::Kind::transport;
    } catch (...) {
        return false;
    }
}

// The exception's own text where it has one; anything not derived from std::exception gets the
// general sentence.
std::string userText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& known) {
        return known.what();
    } catch (...) {
        return std::string(AccountModel::signInGeneralText);
    }
}

} // namespace

// A second call replaces both values, so an answer to the earlier request no longer matches the
// pending state.
void AccountModel::prepare(AppleIDRequest& request) {
    pendingNonce_ = BackendToken::random();
    pendingState_ = BackendToken::random();
    request.scopes = {AppleIDScope::fullName, AppleIDScope::email};
    // Apple gets only the hash; the nonce itself stays in the model until completeSignIn() hands
    // it to the service.
    request.nonce = BackendToken::sha256Hex(*pendingNonce_);
    request.state = pendingState_;
    logger_.info("Sign in with Apple requested");
}

QCoro::Task<> AccountModel::completeSignIn(AppleAuthorizationResult result) {
    // Taken before anything can suspend. An expired account gives an empty token and no account
    // gives none, so the two count as different.
    const std::optional<std::string> startToken = currentToken();
    if (!beginSignIn()) {
        co_return;
    }
    QPointer self(this);
    std::exception_ptr failure;
    if (const auto* error = std::get_if<AppleAuthorizationError>(&result)) {
        // Kept instead of reported here, so that Apple's errors and the service's share the
        // handling below.
        failure = std::make_exception_ptr(*error);
    } else if (const auto& authorization = std::get<AppleAuthorization>(result);
               !isUsable(authorization, pendingNonce_, pendingState_)) {
        logger_.error("Apple returned an authorization this app cannot use");
        Notice unusable{std::string(signInFailedTitle), std::string(signInGeneralText)};
        setNotice(std::move(unusable));
    } else {
        logger_.notice("Apple sign-in returned; asking the service for a session");
        const AppleIDCredential credential = *authorization.credential;
        const std::string identityToken = *utf8Text(credential.identityToken);
        const std::string nonce = *pendingNonce_;
        // The session token is made on this side: the service receives it with the sign-in, and
        // the same value is stored with the account.
        const std::string sessionToken = BackendToken::random();
        const std::string name = credential.formattedName.value_or("");
        // Optional, unlike the identity token: a missing or unreadable code does not stop the
        // sign-in.
        const std::optional<std::string> code = utf8Text(credential.authorizationCode);
        const std::string deviceID = device_.id;
        const BackendClient client = client_;
        const std::stop_token stop = stopToken();
        std::optional<AccountSummary> summary;
        try {
            // The lambda refers to locals of this coroutine, which stay alive while it is
            // suspended, and not to members, since the model may be destroyed during the call.
            summary = co_await onPool([&] {
                return client.signIn(identityToken, nonce, sessionToken, deviceID, name, code, stop);
            });
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self) {
            co_return;
        }
        // If the account changed during the call, the answer is dropped and only the clean-up
        // below runs.
        if (summary && currentToken() == startToken) {
            co_await adoptSignIn(std::move(*summary), sessionToken, credential.user);
            if (!self) {
                co_return;
            }
        }
    }
    if (failure && currentToken() == startToken) {
        bool cancelled = false;
        try {
            std::rethrow_exception(failure);
        } catch (const AppleAuthorizationError& error) {
            // The user closing Apple's sheet is no failure: it gets an INFO line and no notice.
            cancelled = error.code() == AppleAuthorizationError::canceled;
        } catch (...) {
        }
        if (cancelled) {
            logger_.info("Apple sign-in cancelled");
        } else {
            failSignIn(failure, "Sign-in failed", userText(failure));
        }
    }
    // Refused, failed, cancelled, dropped and successful attempts all come through here; only a
    // destroyed model skips it.
    setActivity(Activity::idle);
    pendingNonce_.reset();
    pendingState_.reset();
}

QCoro::Task<> AccountModel::signInWithAppleInBrowser(QPointer<QWidget> window) {
    const std::optional<std::string> startToken = currentToken();
    if (!beginSignIn()) {
        co_return;
    }
    QPointer self(this);
    std::exception_ptr failure;
    // browserSignIn() reports trouble by throwing and a quiet end by returning, so one handler
    // covers all its steps.
    try {
        co_await browserSignIn(startToken, window);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (failure && currentToken() == startToken) {
        // Only a transport error shows its own text; other failures show the general sentence, and
        // the log line carries the error.
        failSignIn(failure, "Web sign-in failed",
                   isTransportFailure(failure) ? userText(failure) : std::string(signInGeneralText));
    }
    setActivity(Activity::idle);
}

QCoro::Task<> AccountModel::browserSignIn(std::optional<std::string> startToken, QPointer<QWidget> window) {
    QPointer self(this);
    // After every wait the attempt ends quietly when the model is gone or the account changed meanwhile.
    const auto unchanged = [&] {
        return self && currentToken() == startToken;
    };
    // The state ties the callback to this attempt. The nonce is used only for its hash. The
    // verifier follows the PKCE pattern: its hash goes out with the start request, the value
    // itself only with the ticket.
    const std::string state = BackendToken::random();
    const std::string nonce = BackendToken::random();
    const std::string verifier = BackendToken::random();
    logger_.info("Web Sign in with Apple requested");
    const std::string nonceHash = BackendToken::sha256Hex(nonce);
    const std::string verifierHash = BackendToken::sha256Base64URL(verifier);
    const std::string deviceID = device_.id;
    const std::string scheme(AppleWebSignIn::callbackScheme);
    const BackendClient client = client_;
    const auto browser = openBrowser_;
    const std::stop_token stop = stopToken();

    const std::string authorizationURL = co_await onPool(
        [&] { return client.startAppleSignIn(state, nonceHash, verifierHash, deviceID, stop); });
    if (!unchanged()) {
        co_return;
    }
    const std::optional<std::string> callback = co_await browser->open(authorizationURL, scheme, window);
    // Checked apart from the account, because the log line below needs the model even when the
    // account has changed.
    if (!self) {
        co_return;
    }
    if (!callback) {
        logger_.info("Web Apple sign-in closed without returning");
        co_return;
    }
    if (!unchanged()) {
        co_return;
    }
    // No ticket means the attempt ends without a notice; an exception would reach
    // signInWithAppleInBrowser() instead.
    const std::optional<std::string> ticket = AppleWebSignIn::parseCallback(*callback, state);
    if (!ticket) {
        logger_.info("Web Apple sign-in cancelled");
        co_return;
    }
    logger_.notice("Web Apple sign-in returned; asking the service for a session");
    const std::string sessionToken = BackendToken::random();
    const AppleWebSignInResult signedIn = co_await onPool(
        [&] { return client.completeAppleSignIn(state, *ticket, verifier, sessionToken, stop); });
    if (!unchanged()) {
        co_return;
    }
    co_await adoptSignIn(signedIn.account, sessionToken, signedIn.appleUserID);
}

QCoro::Task<> AccountModel::adoptSignIn(AccountSummary summary, std::string token, std::string appleUserID) {
    QPointer self(this);
    StoredAccount account{summary.accountID, std::move(token), std::move(appleUserID), summary.email,
                          summary.name};
    // Cleared before the save, so that a storage notice raised by persist() stays visible.
    setNotice(std::nullopt);
    // The result is not needed: persist() makes the account current at once, so a refused save
    // still leaves the user signed in for this run.
    co_await persist(std::move(account));
    if (!self) {
        co_return;
    }
    expiredSessionToken_.reset();
    logger_.notice("Signed in: account " + accountPrefix());
}

bool AccountModel::beginSignIn() {
    // Nothing suspends between this test and setActivity(), so two quick clicks on the main thread
    // cannot both get through.
    if (activity_ != Activity::idle) {
        return false;
    }
    setActivity(Activity::signingIn);
    setNotice(std::nullopt);
    return true;
}

void AccountModel::failSignIn(const std::exception_ptr& error, std::string_view logLine,
                              const std::string& text) {
    logger_.error(logLine, error);
    Notice notice{std::string(signInFailedTitle), text};
    setNotice(std::move(notice));
}

} // namespace quillmere
