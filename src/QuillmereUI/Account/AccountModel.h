#pragma once

#include "QuillmereBackend/AccountStore.h"
#include "QuillmereBackend/BackendClient.h"
#include "QuillmereBackend/BackendLoggers.h"
#include "QuillmereBackend/DeviceIdentity.h"
#include "QuillmereCore/UserDefaults.h"
#include "QuillmereLogging/AppLogger.h"
#include "QuillmereUI/Account/AppleSignInValues.h"
#include "QuillmereUI/Account/BrowserOpener.h"
#include "QuillmereUI/Settings/DiagnosticsSubmitter.h"
#include "QuillmereUI/Toolkit/Async.h"

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// The optional account with the maker's service, as the application sees it: the signed-in account of this
// computer, the operation under way and the last message for the user. It lives on the main thread for the
// whole run. Operations that talk to the service start only while no other runs (`activity` is idle), run
// the service call on the pool, and after every wait drop their result without a trace when the account on
// this computer has changed meanwhile.
//
// The account is kept in the keyring. Only the restore at launch asks the keyring on the main thread (in the
// constructor, before any window shows); every later save runs on one serial keyring thread, in order, and
// the operations await it before they end. The user default "Quillmere.suppressAccountRestore" is set
// before every save and removed after a good one: while it is set, the stored account may be stale, and the
// next launch does not restore it.
class AccountModel final : public QObject, public DiagnosticsSubmitter {
    Q_OBJECT

public:
    enum class Activity { idle, signingIn, signingOut, deleting };

    struct Notice {
        std::string title;
        std::string text;
        friend bool operator==(const Notice&, const Notice&) = default;
    };

    using AppleCredentialStateFunction =
        std::function<QCoro::Task<AppleCredentialState>(std::string appleUserID)>;

    static constexpr std::string_view suppressRestoreKey = "Quillmere.suppressAccountRestore";
    static constexpr std::string_view signInFailedTitle = "Sign In Failed";
    static constexpr std::string_view deletionFailedTitle = "Could Not Delete Account";
    static constexpr std::string_view deletedTitle = "Account Deleted";
    static constexpr std::string_view signInGeneralText = "Apple sign-in could not be completed. Try again.";
    // The support address shown on the Account tab.
    static constexpr std::string_view supportEmail = "support@quillmere.app";

    // The notice of a save the keyring refused.
    static Notice storageNotice();

    // The application's model: the service client (the standard one unless the end-to-end tests' build
    // gives another), the account in the keyring (Secret Service), this computer's description and the
    // application's preferences (`defaults`, written behind). Asks the keyring on the calling thread: call it
    // before the event loop and before any window. Once the event loop runs, the model asks whether Apple
    // revoked the credential (signOutIfAppleRevoked()).
    static std::unique_ptr<AccountModel> live(std::shared_ptr<UserDefaults> defaults,
                                              BackendClient client = BackendClient::standard());

    // Restores the account (see the class comment); starts no task and sends nothing. Without
    // `appleCredentialState`, the direct channel's credentials count as authorized, and the store channel's
    // query fails (this platform has no native provider). Without `openBrowser`, sign-in uses a
    // BrowserSession. Main thread.
    AccountModel(BackendClient client, std::shared_ptr<AccountStore> store,
                 std::shared_ptr<UserDefaults> defaults, DeviceDescription device,
                 AppleCredentialStateFunction appleCredentialState = {},
                 std::shared_ptr<BrowserOpener> openBrowser = {}, AppLogger logger = accountLogger(),
                 QObject* parent = nullptr);
    // Ends the service calls under way; saves already asked for still reach the keyring.
    ~AccountModel() override;
    AccountModel(const AccountModel&) = delete;
    AccountModel& operator=(const AccountModel&) = delete;

    // --- Observed state; each signal means a different value.
    // Present with an empty token when its session expired.
    const std::optional<StoredAccount>& account() const { return account_; }
    Activity activity() const { return activity_; }
    const std::optional<Notice>& notice() const { return notice_; }
    // The account tab clears it when the user dismisses it.
    void setNotice(std::optional<Notice> notice);

    bool isSignedIn() const { return account_ && !account_->token.empty(); }
    bool isSessionExpired() const { return account_ && account_->token.empty(); }
    // Whether `token` is still the session of the account on this computer, the expired one included.
    bool isCurrentSession(const std::string& token) const;

    const DeviceDescription& device() const { return device_; }
    const BackendClient& client() const { return client_; }
    const std::optional<std::string>& expiredSessionToken() const { return expiredSessionToken_; }
    const std::optional<std::string>& pendingNonce() const { return pendingNonce_; }
    const std::optional<std::string>& pendingState() const { return pendingState_; }

    // --- Keeping the account
    // Makes `account` the account of this computer at once and saves it in order with the other saves;
    // true when the keyring took it. A refusal shows the storage notice, a good save clears it.
    QCoro::Task<bool> persist(std::optional<StoredAccount> account);
    // Keeps the account but forgets its session, when `token` is the current session's.
    QCoro::Task<> expireSession(std::string token);
    // The failure report of an operation that used the session `token`: nothing when that is no longer the
    // account's session; else one ERROR line, expiry on a 401, and the notice `title` with the error's text.
    QCoro::Task<> fail(std::exception_ptr error, std::string token, std::string title, std::string during);
    // Signs out on this computer, without asking the service, when Apple reports the credential revoked.
    // Never throws.
    QCoro::Task<> signOutIfAppleRevoked();

    // --- Sign in with Apple (AccountModelSignIn.cpp). Each never throws and ends idle.
    // The native form: fills the request with a fresh nonce hash and state.
    void prepare(AppleIDRequest& request);
    QCoro::Task<> completeSignIn(AppleAuthorizationResult result);
    // The browser form, over the window of the clicked button.
    QCoro::Task<> signInWithAppleInBrowser(QPointer<QWidget> window);
    // Makes a signed-in account of the service's answer.
    QCoro::Task<> adoptSignIn(AccountSummary summary, std::string token, std::string appleUserID);

    // --- Leaving (AccountModelSignOut.cpp). Each never throws and ends idle.
    QCoro::Task<> signOut();
    QCoro::Task<> deleteAccount();

    // --- Support
    // "Device ID: …" and "Account: …", for the application's diagnostic summary.
    std::vector<std::string> diagnosticSummary() const;
    // Uploads a diagnostic archive, with the session token while signed in. The service's errors come
    // through unchanged; nothing of the account changes. Runs beside any other operation.
    QCoro::Task<DiagnosticReceipt> submitDiagnostics(std::filesystem::path archive, std::string description,
                                                     std::string email) override;
    // The stored account's e-mail address, the expired one's included; empty without an account.
    std::string accountEmail() const override { return account_ ? account_->email : std::string(); }

Q_SIGNALS:
    void accountChanged();
    void activityChanged();
    void noticeChanged();

private:
    class KeychainWorker;

    void restoreAtLaunch();
    // The bookkeeping after a save: the key, the storage notice and the ERROR line.
    bool finishPersist(std::uint64_t persistNumber, const std::exception_ptr& failure);
    void setAccount(std::optional<StoredAccount> account);
    void setActivity(Activity activity);
    // The account's token, none without an account: what the sign-in forms compare after each wait.
    std::optional<std::string> currentToken() const;
    // The first 8 characters of the account's identifier, for log lines.
    std::string accountPrefix() const;
    std::stop_token stopToken() const { return stop_.get_token(); }
    // The browser sign-in's steps, from the start request to the new account; throws what fails.
    QCoro::Task<> browserSignIn(std::optional<std::string> startToken, QPointer<QWidget> window);
    // The Activity guard of both sign-in forms: false when another operation runs; else the attempt begins.
    bool beginSignIn();
    // The ERROR line and the "Sign In Failed" notice with `text`.
    void failSignIn(const std::exception_ptr& error, std::string_view logLine, const std::string& text);

    const BackendClient client_;
    const std::shared_ptr<AccountStore> store_;
    const std::shared_ptr<UserDefaults> defaults_;
    const DeviceDescription device_;
    const AppleCredentialStateFunction appleCredentialState_;
    const std::shared_ptr<BrowserOpener> openBrowser_;
    const AppLogger logger_;
    std::stop_source stop_;
    std::unique_ptr<KeychainWorker> keychain_;

    std::optional<StoredAccount> account_;
    Activity activity_ = Activity::idle;
    std::optional<Notice> notice_;
    std::optional<std::string> pendingNonce_;
    std::optional<std::string> pendingState_;
    std::optional<std::string> expiredSessionToken_;
    // Counts persist() calls, so a save knows whether a later one is still to come.
    std::uint64_t persistCount_ = 0;
};

} // namespace quillmere
