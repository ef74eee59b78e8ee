/*
 * Holds the signed-in account for the user interface and keeps its stored copy in step. Launch
 * either restores the account or, if the suppress key is set, erases it. Later changes go through
 * persist(), which sets that key, updates the account in memory, saves on a serial worker and lets
 * finishPersist() clear the key once the latest save has succeeded. Expired sessions and revoked
 * credentials both end in persist(). Coroutines that touch the model after a wait check a QPointer
 * first, because the model may be gone by then.
 */
#include "QuillmereUI/Account/AccountModel.h"

#include "QuillmereBackend/BackendError.h"
#include "QuillmereCore/SerialQueue.h"
#include "QuillmerePlatform/SecretServiceKeychainBackend.h"
#include "QuillmereUI/Toolkit/Observable.h"
#include "QuillmereUI/Toolkit/PlatformWording.h"

#include <QTimer>
#include <utility>

namespace quillmere {

namespace {

std::string boolText(bool value) {
    return value ? "true" : "false";
}

// Built on the first call and shared afterwards, so callers get a reference that stays valid.
const std::string& suppressKey() {
    static const std::string key(AccountModel::suppressRestoreKey);
    return key;
}

// The direct channel has no Apple credential to ask about: its sessions come from the service's own
// browser sign-in.
QCoro::Task<AppleCredentialState> alwaysAuthorized(std::string) {
    co_return AppleCredentialState::authorized;
}

// The store channel's query belongs to a native provider, which this platform lacks.
QCoro::Task<AppleCredentialState> noNativeProvider(std::string) {
    throw AppleAuthorizationError(1003, "Sign in with Apple is not available on this computer.");
    // Not reached, but a co_return makes this function a coroutine. The exception above therefore
    // arrives when the task is awaited, where signOutIfAppleRevoked() catches it, and not at the
    // call.
    co_return AppleCredentialState::notFound;
}

// Neither default can sign the user out: one reports authorized, the other fails, and
// signOutIfAppleRevoked() treats a failed query as no answer.
AccountModel::AppleCredentialStateFunction defaultCredentialState(DistributionChannel channel) {
    if (channel == DistributionChannel::direct) {
        return alwaysAuthorized;
    }
    return noNativeProvider;
}

// The key must be on disk before the keyring changes: after a crash between the two, the next launch must
// not trust a stored account that may be stale.
void flushDefaults(UserDefaults& defaults) {
    // Other kinds of defaults pass through without a flush.
    if (auto* file = dynamic_cast<FileUserDefaults*>(&defaults)) {
        file->flush();
    }
}

} // namespace

// The account's keyring calls after launch, one at a time and in order, off the main thread: a save may wait
// on an unlock prompt, and a later save must never overtake an earlier one.
class AccountModel::KeychainWorker final : public PoolExecutor {
public:
    void execute(std::function<void()> work) override { queue_.async(std::move(work)); }

private:
    SerialQueue queue_{"com.orvik.Quillmere.account"};
};

// Built afresh on each call with fixed wording, so finishPersist() can recognise this notice by
// comparing it with the one on show.
AccountModel::Notice AccountModel::storageNotice() {
    return {"Account Storage Failed",
            platformWording(
                std::string_view("The account change could not be saved on this Mac. Quillmere will "
                                 "ignore the saved sign-in at launch. You will need to sign in again."))};
}

std::unique_ptr<AccountModel> AccountModel::live(std::shared_ptr<UserDefaults> defaults,
                                                 BackendClient client) {
    auto keychain = std::make_shared<SecretServiceKeychainBackend>();
    auto store = std::make_shared<KeychainAccountStore>(std::string(KeychainAccountStore::applicationService),
                                                        keychain);
    // The bundle ID must be read before the client is moved into the model below. The device
    // identity and the account store share one keychain backend.
    DeviceDescription device = DeviceIdentity(keychain).current(client.identity().bundleID);
    auto model = std::make_unique<AccountModel>(std::move(client), std::move(store), std::move(defaults),
                                                std::move(device));
    // Once, as soon as the event loop runs: the constructor must not start a task, and a revoked credential
    // should not wait for a later moment.
    QTimer::singleShot(0, model.get(), [account = model.get()] { account->signOutIfAppleRevoked(); });
    return model;
}

// An empty credential query or browser opener selects the default. The channel is read from
// client_, not from the parameter, which has been moved from by then.
AccountModel::AccountModel(BackendClient client, std::shared_ptr<AccountStore> store,
                           std::shared_ptr<UserDefaults> defaults, DeviceDescription device,
                           AppleCredentialStateFunction appleCredentialState,
                           std::shared_ptr<BrowserOpener> openBrowser, AppLogger logger, QObject* parent)
    : QObject(parent), client_(std::move(client)), store_(std::move(store)), defaults_(std::move(defaults)),
      device_(std::move(device)),
      appleCredentialState_(appleCredentialState ? std::move(appleCredentialState)
                                                 : defaultCredentialState(client_.identity().channel)),
      openBrowser_(openBrowser ? std::move(openBrowser) : std::make_shared<BrowserSessionOpener>()),
      logger_(std::move(logger)), keychain_(std::make_unique<KeychainWorker>()) {
    // Runs before the log line so that the line reports the restored state.
    restoreAtLaunch();
    logger_.info("Account state at launch: device " + device_.shortID() + ", channel " +
                 std::string(distributionChannelText(client_.identity().channel)) + ", signed in = " +
                 boolText(isSignedIn()) + ", session expired = " + boolText(isSessionExpired()));
}

AccountModel::~AccountModel() {
    stop_.request_stop();
}

void AccountModel::restoreAtLaunch() {
    if (defaults_->boolValue(suppressKey()).value_or(false)) {
        // The saved account may be stale: forget it, as persist() would, but here on the main thread, before
        // any window.
        const std::uint64_t persistNumber = ++persistCount_;
        std::exception_ptr failure;
        try {
            store_->save(std::nullopt, stopToken());
        } catch (...) {
            failure = std::current_exception();
        }
        finishPersist(persistNumber, failure);
        return;
    }
    try {
        setAccount(store_->load(stopToken()));
    } catch (const std::exception& error) {
        // A load failure leaves the user signed out for this run, but neither sets the key nor
        // erases the stored account, so the next launch can try again.
        logger_.error("The stored account could not be loaded", error);
    }
}

// The new account shows in memory at once, before the save finishes. The result is true when the
// save succeeded, and false when it failed or the model was destroyed during the wait.
QCoro::Task<bool> AccountModel::persist(std::optional<StoredAccount> account) {
    QPointer self(this);
    defaults_->set(suppressKey(), true);
    setAccount(account);
    // Numbered before the wait, so an earlier save that finishes meanwhile can tell that it is no
    // longer the latest.
    const std::uint64_t persistNumber = ++persistCount_;
    // The worker uses these copies instead of members, since the model can be destroyed while the
    // save runs.
    const auto store = store_;
    const auto defaults = defaults_;
    const std::stop_token stop = stopToken();
    std::exception_ptr failure;
    try {
        co_await onExecutor(*keychain_, [&] {
            // If the flush throws, the save is skipped and the stored account stays untouched.
            flushDefaults(*defaults);
            store->save(account, stop);
        });
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return false;
    }
    co_return finishPersist(persistNumber, failure);
}

// A failed save leaves the suppress key set, so the next launch erases the stored account instead
// of restoring it.
bool AccountModel::finishPersist(std::uint64_t persistNumber, const std::exception_ptr& failure) {
    if (failure) {
        logger_.error("The stored account could not be updated; restoration is disabled", failure);
        setNotice(storageNotice());
        return false;
    }
    // A later save still to come keeps the key until it, too, has succeeded.
    if (persistNumber == persistCount_) {
        defaults_->remove(suppressKey());
    }
    // A successful save withdraws the storage warning and leaves any other notice in place.
    if (notice_ == storageNotice()) {
        setNotice(std::nullopt);
    }
    return true;
}

QCoro::Task<> AccountModel::expireSession(std::string token) {
    // Ignores a token that is not the current one, such as that of a request begun before a new
    // sign-in. A second report for the same token stops here too, because the first has already
    // blanked it.
    if (!account_ || token.empty() || account_->token != token) {
        co_return;
    }
    logger_.notice("The session for account " + accountPrefix() + " expired");
    // Remembered so that isCurrentSession() still accepts other failures from this session once
    // the account's token is blank.
    expiredSessionToken_ = token;
    // The account is kept with an empty token, which distinguishes an expired session from being
    // signed out.
    StoredAccount expired = *account_;
    expired.token.clear();
    co_await persist(std::move(expired));
}

// Turns the failure of a request made with this token into a notice. Errors from a session that is
// no longer current are dropped, so they cannot disturb a newer sign-in.
QCoro::Task<> AccountModel::fail(std::exception_ptr error, std::string token, std::string title,
                                 std::string during) {
    QPointer self(this);
    if (!isCurrentSession(token)) {
        co_return;
    }
    logger_.error("The " + during + " failed", error);
    std::string text;
    bool expired = false;
    try {
        std::rethrow_exception(error);
    } catch (const BackendError& backendError) {
        text = backendError.what();
        // A 401 status from the service is the one failure that also expires the session.
        expired = backendError.kind() == BackendError::Kind::status && backendError.statusCode() == 401;
    } catch (const std::exception& other) {
        text = other.what();
    } catch (...) {
        text = "An unknown error occurred.";
    }
    if (expired) {
        co_await expireSession(token);
        if (!self) {
            co_return;
        }
    }
    // The key is still set if a save failed or is outstanding. The notice set below replaces the
    // one on show, so the storage warning is added to its text.
    if (defaults_->boolValue(suppressKey()).value_or(false)) {
        text += "\n\n" + storageNotice().text;
    }
    Notice notice{std::move(title), std::move(text)};
    setNotice(std::move(notice));
}

QCoro::Task<> AccountModel::signOutIfAppleRevoked() {
    QPointer self(this);
    if (!account_) {
        co_return;
    }
    // A copy of the account being asked about, for comparison after the wait.
    const StoredAccount asked = *account_;
    AppleCredentialState state = AppleCredentialState::authorized;
    try {
        // The local copy keeps the callable alive while its coroutine is suspended, even if the
        // model is destroyed.
        const auto query = appleCredentialState_;
        state = co_await query(asked.appleUserID);
    } catch (...) {
        // A query that fails says nothing about the credential, so the user stays signed in.
        co_return;
    }
    if (!self || state != AppleCredentialState::revoked) {
        co_return;
    }
    // The answer applies to the account that was asked about. If the user signed out, switched
    // accounts or got a new token during the wait, it is discarded.
    if (!account_ || account_->accountID != asked.accountID || account_->token != asked.token) {
        co_return;
    }
    logger_.notice("Apple reports the credential revoked; signing out on this Mac");
    expiredSessionToken_.reset();
    co_await persist(std::nullopt);
}

// An expired session still counts as current through its remembered token. With no account, no
// token matches, not even an empty one.
bool AccountModel::isCurrentSession(const std::string& token) const {
    if (!account_) {
        return false;
    }
    if (account_->token == token) {
        return true;
    }
    return account_->token.empty() && expiredSessionToken_ == token;
}

std::vector<std::string> AccountModel::diagnosticSummary() const {
    std::string state = isSignedIn() ? "signed in" : isSessionExpired() ? "session expired" : "not signed in";
    // The summary carries a shortened account ID, not the token.
    if (account_) {
        state += ", " + accountPrefix();
    }
    return {"Device ID: " + device_.id, "Account: " + state};
}

// Sends the archive from a pool thread. A failure is not turned into a notice here; the exception
// reaches whoever awaits the task.
QCoro::Task<DiagnosticReceipt> AccountModel::submitDiagnostics(std::filesystem::path archive,
                                                               std::string description, std::string email) {
    logger_.notice("Sending a diagnostic archive: device " + device_.shortID() + ", signed in = " +
                   boolText(isSignedIn()) + ", reply address given = " + boolText(!email.empty()));
    // An expired session sends no token, so the report goes out as if signed out.
    const std::optional<std::string> token = isSignedIn() ? std::optional(account_->token) : std::nullopt;
    // The pool thread and the log line after the wait use these copies, so the upload does not
    // depend on the model staying alive and needs no QPointer check.
    const BackendClient client = client_;
    const DeviceDescription device = device_;
    const AppLogger logger = logger_;
    const std::stop_token stop = stopToken();
    const DiagnosticReceipt receipt = co_await onPool(
        [&] { return client.submitDiagnostics(archive, description, email, device, token, stop); });
    logger.notice("Diagnostic archive received by the service: reference " + receipt.reference);
    co_return receipt;
}

// Like the two setters after it, emits its signal only when the value differs, so storing an equal
// value causes no update in the interface.
void AccountModel::setNotice(std::optional<Notice> notice) {
    if (assignIfChanged(notice_, std::move(notice))) {
        Q_EMIT noticeChanged();
    }
}

void AccountModel::setAccount(std::optional<StoredAccount> account) {
    if (assignIfChanged(account_, std::move(account))) {
        Q_EMIT accountChanged();
    }
}

void AccountModel::setActivity(Activity activity) {
    if (assignIfChanged(activity_, activity)) {
        Q_EMIT activityChanged();
    }
}

// After a session expires this returns an empty string, not nullopt, because the account is still
// there; nullopt means there is no account.
std::optional<std::string> AccountModel::currentToken() const {
    return account_ ? std::optional(account_->token) : std::nullopt;
}

std::string AccountModel::accountPrefix() const {
    // Keeps log lines short: the first eight characters of the ID, or the whole ID if it is
    // shorter.
    return account_ ? account_->accountID.substr(0, 8) : std::string();
}

} // namespace quillmere
