#pragma once

#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereCore/RemoteEntry.h"
#include "QuillmereCore/RemoteSession.h"
#include "QuillmereCore/UUID.h"
#include "QuillmereLogging/AppLogger.h"
#include "QuillmereUI/ConnectionWindow/RemoteListing.h"
#include "QuillmereUI/Toolkit/Async.h"

#include <QObject>
#include <QPointer>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// Why the browser could not show a folder, as the pane presents it.
struct BrowserFailure {
    enum class Kind { authentication, other, credentialsMissing, interrupted, unreachable };

    Kind kind = Kind::other;
    // The load's profile's method; authentication only.
    AuthenticationMethod authentication = AuthenticationMethod::password;
    // The error's user message; other only.
    std::string message;

    static BrowserFailure authenticationFailed(AuthenticationMethod method) {
        return {Kind::authentication, method, {}};
    }
    static BrowserFailure other(std::string message) { return {Kind::other, {}, std::move(message)}; }
    static BrowserFailure credentialsMissing() { return {Kind::credentialsMissing, {}, {}}; }
    static BrowserFailure interrupted() { return {Kind::interrupted, {}, {}}; }
    static BrowserFailure unreachable() { return {Kind::unreachable, {}, {}}; }

    // By kind and the kind's own payload.
    friend bool operator==(const BrowserFailure& a, const BrowserFailure& b);
};

// A server's host key waiting for the user's approval: what the host-key sheet asks.
struct HostChallenge {
    UUID id;                   // fresh for every challenge
    ConnectionProfile profile; // of the load that met the key
    std::string key;           // what trusting stores as the profile's trusted host key
    std::string fingerprint;   // shown verbatim
    bool changed = false;      // the profile trusted another key
    std::string requestedPath; // as the failed load was asked for it

    friend bool operator==(const HostChallenge&, const HostChallenge&) = default;
};

// The remote folder of one connection window: the listing, the selection, the path and the path field's
// text, whether a load runs, the last failure and a pending host-key question. It owns the window's one
// remote session and reuses it for every listing of the same profile, connecting again only when the
// session has become unusable. Main thread; every setter signals only a change, except that `session` and
// `challenge` signal every assignment.
//
// Destroying the model neither cancels its task nor closes its session: the window cancels the task and
// calls closeSession() first. A load still running when the model goes ends quietly and closes a session
// that reaches it afterwards.
class BrowserModel final : public QObject {
    Q_OBJECT

public:
    // `logger` is the model's log, category "browser".
    explicit BrowserModel(AppLogger logger = AppLogger("browser"), QObject* parent = nullptr);
    ~BrowserModel() override;

    // --- Observed state
    // The current folder's entries in the server's order, hidden ones included.
    const std::vector<RemoteEntry>& entries() const { return listing_->entries(); }
    const std::shared_ptr<const RemoteListing>& listing() const { return listing_; }
    const PathSet& selected() const { return selected_; }
    void setSelected(PathSet selected);
    // The folder `entries` belongs to, in the server's canonical form; empty until a listing succeeded.
    const std::string& path() const { return path_; }
    // The path field's text; every successful listing sets it to `path`.
    const std::string& pathInput() const { return pathInput_; }
    void setPathInput(std::string text);
    bool isLoading() const { return isLoading_; }
    const std::optional<BrowserFailure>& error() const { return error_; }
    const std::optional<HostChallenge>& challenge() const { return challenge_; }
    // The host-key sheet clears it when it closes.
    void setChallenge(std::optional<HostChallenge> challenge);
    bool showHidden() const { return showHidden_; }
    void setShowHidden(bool show);
    // The most recent load's task; kept after it ends.
    const TaskHandle& task() const { return task_; }
    // The window cancels the task and drops it when it goes away.
    void setTask(TaskHandle task);
    const UUID& generation() const { return generation_; }
    const std::optional<ConnectionProfile>& loadingProfile() const { return loadingProfile_; }
    const std::shared_ptr<RemoteSession>& session() const { return session_; }
    // The profile `session` was opened with; set and cleared with it.
    const std::optional<ConnectionProfile>& sessionProfile() const { return sessionProfile_; }
    const UUID& sessionToken() const { return sessionToken_; }

    // The order in which the window's table shows the rows: each listing is sorted in it as it is made, off
    // the main thread, so that showing a long folder only installs the rows. None at first.
    void setListingOrder(std::optional<RemoteSort> order) {
        listingOrder_ = order;
        selectedEntries_.reset();
    }

    // --- Derived; cached until what they depend on changes
    // The entries without names beginning with "." unless hidden files are shown; the listing's own.
    RemoteEntryRange visibleEntries() const { return listing_->shownEntries(showHidden_); }
    // The visible entries whose paths are selected, in the order the table shows them (the listing order when
    // none is set): downloads are queued in it.
    const std::vector<RemoteEntry>& selectedEntries() const;

    // --- Operations
    // What the window calls to show a profile: nothing while a folder is on show without error, or while
    // the same server is loading; otherwise loads `restoredPath` (falling back to the profile's starting
    // folder when it is gone), the current path, or the starting folder.
    void show(const ConnectionProfile& profile, RemoteConnector connect,
              std::optional<std::string> restoredPath = std::nullopt);
    // Starts loading `path` (as given; the server canonicalises it) and returns at once, superseding a load
    // that runs. Only show() passes a fallback folder.
    void load(std::string path, ConnectionProfile profile, RemoteConnector connect,
              std::optional<std::string> fallback = std::nullopt);
    // Forgets the session at once and closes it in the background.
    void closeSession();
    // Connects anew, whatever session is open, and loads the folder on show (falling back to the profile's
    // starting folder when it cannot be opened there), or the starting folder. A pending question goes: the
    // new connection asks its own.
    void reconnect(const ConnectionProfile& profile, RemoteConnector connect);
    // The user would not trust the key of challenge `challengeID`: the question goes, and unless a load has
    // started since, the failure says why nothing is listed and that reconnecting asks again.
    void declineChallenge(const UUID& challengeID);
    static constexpr std::string_view hostKeyDeclinedMessage =
        "The server's SSH identity was not trusted. Reconnect to review its fingerprint.";

Q_SIGNALS:
    void entriesChanged();
    void selectedChanged();
    void pathChanged();
    void pathInputChanged();
    void isLoadingChanged();
    void errorChanged();
    void challengeChanged();
    void showHiddenChanged();
    void taskChanged();
    void generationChanged();
    void loadingProfileChanged();
    // Also for sessionProfile, which changes with it.
    void sessionChanged();
    void sessionTokenChanged();

private:
    struct Listed {
        std::string path;
        std::shared_ptr<const RemoteListing> listing;
    };
    struct Request {
        UUID id;
        std::string path;
        ConnectionProfile profile;
        RemoteConnector connect;
        std::optional<std::string> fallback;
    };

    static QCoro::Task<> runLoad(std::stop_token stop, QPointer<BrowserModel> self, Request request);
    static QCoro::Task<Listed> browse(std::stop_token stop, QPointer<BrowserModel> self, Request request);
    static QCoro::Task<Listed> list(std::stop_token stop, QPointer<BrowserModel> self, Request request);

    void applyListing(Listed listed, const Request& request, bool cancelled);
    void applyFailure(const std::exception_ptr& failure, const Request& request, bool cancelled);

    void setListing(std::shared_ptr<const RemoteListing> listing);
    void setPath(std::string path);
    void setIsLoading(bool loading);
    void setError(std::optional<BrowserFailure> error);
    void setGeneration(UUID generation);
    void setLoadingProfile(std::optional<ConnectionProfile> profile);
    void setSession(std::shared_ptr<RemoteSession> session, std::optional<ConnectionProfile> profile);
    void setSessionToken(UUID token);
    bool reusesSession(const ConnectionProfile& profile) const;
    void forgetSelectedEntries() { selectedEntries_.reset(); }

    const AppLogger logger_;
    std::shared_ptr<const RemoteListing> listing_ = RemoteListing::empty();
    PathSet selected_;
    std::string path_;
    std::string pathInput_;
    bool isLoading_ = false;
    std::optional<BrowserFailure> error_;
    std::optional<HostChallenge> challenge_;
    bool showHidden_ = false;
    TaskHandle task_;
    UUID generation_ = UUID::random();
    std::optional<ConnectionProfile> loadingProfile_;
    std::shared_ptr<RemoteSession> session_;
    std::optional<ConnectionProfile> sessionProfile_;
    UUID sessionToken_ = UUID::random();

    std::optional<RemoteSort> listingOrder_;

    mutable std::optional<std::vector<RemoteEntry>> selectedEntries_;
};

} // namespace quillmere
