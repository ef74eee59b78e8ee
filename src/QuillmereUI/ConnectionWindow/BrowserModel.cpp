/*
 * Loads remote folders for a connection window and holds what the window shows of them. A load
 * runs as a cancellable task: it reuses or opens a session, lists the folder on the pool and then
 * applies the listing or the failure to the model. Each load sets a new generation, and a result
 * that belongs to an earlier one is dropped, so the latest request wins. The session is kept
 * between loads and serves the next one whose profile is equal, until it is closed or fails.
 */
#include "QuillmereUI/ConnectionWindow/BrowserModel.h"

#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereUI/Toolkit/Observable.h"

#include <utility>

namespace quillmere {

namespace {

// Rethrows to learn the type behind the pointer. Anything but a RemoteError gives null, which
// hasCase treats as matching no case.
const RemoteError* remoteError(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const RemoteError& error) {
        // The exception object lives as long as `failure`, which the caller holds.
        return &error;
    } catch (...) {
        return nullptr;
    }
}

// What the user reads for an error that has no presentation of its own.
std::string userMessage(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "The operation could not be completed.";
    }
}

bool hasCase(const RemoteError* error, std::initializer_list<RemoteError::Case> cases) {
    if (error == nullptr) {
        return false;
    }
    for (const auto candidate : cases) {
        if (error->errorCase() == candidate) {
            return true;
        }
    }
    return false;
}

// A session that failed this way cannot serve another call.
bool leavesSessionUnusable(const RemoteError* error) {
    return hasCase(error, {RemoteError::Case::disconnected, RemoteError::Case::timedOut,
                           RemoteError::Case::invalidResponse, RemoteError::Case::unreachable});
}

// Cases without a presentation of their own, such as invalidResponse, end up with the error's own
// text. A host key approval does not get here: applyFailure turns it into a challenge first.
BrowserFailure failureFor(const std::exception_ptr& failure, const ConnectionProfile& profile) {
    const RemoteError* error = remoteError(failure);
    if (hasCase(error, {RemoteError::Case::authenticationFailed})) {
        return BrowserFailure::authenticationFailed(profile.authentication);
    }
    if (hasCase(error, {RemoteError::Case::credentialsMissing})) {
        return BrowserFailure::credentialsMissing();
    }
    if (hasCase(error, {RemoteError::Case::disconnected, RemoteError::Case::timedOut})) {
        return BrowserFailure::interrupted();
    }
    if (hasCase(error, {RemoteError::Case::unreachable})) {
        return BrowserFailure::unreachable();
    }
    return BrowserFailure::other(userMessage(failure));
}

} // namespace

bool operator==(const BrowserFailure& a, const BrowserFailure& b) {
    if (a.kind != b.kind) {
        return false;
    }
    // Only the value that belongs to the kind is compared, so two interrupted failures are equal
    // whatever their message holds.
    switch (a.kind) {
    case BrowserFailure::Kind::authentication:
        return a.authentication == b.authentication;
    case BrowserFailure::Kind::other:
        return a.message == b.message;
    case BrowserFailure::Kind::credentialsMissing:
    case BrowserFailure::Kind::interrupted:
    case BrowserFailure::Kind::unreachable:
        return true;
    }
    return true;
}

BrowserModel::BrowserModel(AppLogger logger, QObject* parent) : QObject(parent), logger_(std::move(logger)) {}

BrowserModel::~BrowserModel() = default;

// --- Setters
// ------------------------------------------------------------------------------------------------

void BrowserModel::setSelected(PathSet selected) {
    if (assignIfChanged(selected_, std::move(selected))) {
        // The cached entries go before the signal, so a slot that calls selectedEntries() in
        // answer gets the new selection.
        forgetSelectedEntries();
        Q_EMIT selectedChanged();
    }
}

void BrowserModel::setPathInput(std::string text) {
    if (assignIfChanged(pathInput_, std::move(text))) {
        Q_EMIT pathInputChanged();
    }
}

void BrowserModel::setChallenge(std::optional<HostChallenge> challenge) {
    // Set and announced without a comparison, unlike most values here, so setting an equal
    // challenge still emits.
    challenge_ = std::move(challenge);
    Q_EMIT challengeChanged();
}

void BrowserModel::setShowHidden(bool show) {
    if (assignIfChanged(showHidden_, show)) {
        forgetSelectedEntries();
        Q_EMIT showHiddenChanged();
    }
}

void BrowserModel::setTask(TaskHandle task) {
    if (assignIfChanged(task_, std::move(task))) {
        Q_EMIT taskChanged();
    }
}

// Neither listing may be null, as both are read for their entries. When the contents are equal,
// the old object stays in place.
void BrowserModel::setListing(std::shared_ptr<const RemoteListing> listing) {
    // Listings are compared by what they hold, so a reload that finds the folder unchanged is no news.
    if (listing_ == listing || listing_->entries() == listing->entries()) {
        return;
    }
    listing_ = std::move(listing);
    forgetSelectedEntries();
    Q_EMIT entriesChanged();
}

void BrowserModel::setPath(std::string path) {
    if (assignIfChanged(path_, std::move(path))) {
        Q_EMIT pathChanged();
    }
}

void BrowserModel::setIsLoading(bool loading) {
    if (assignIfChanged(isLoading_, loading)) {
        Q_EMIT isLoadingChanged();
    }
}

void BrowserModel::setError(std::optional<BrowserFailure> error) {
    if (assignIfChanged(error_, std::move(error))) {
        Q_EMIT errorChanged();
    }
}

void BrowserModel::setGeneration(UUID generation) {
    if (assignIfChanged(generation_, generation)) {
        Q_EMIT generationChanged();
    }
}

void BrowserModel::setLoadingProfile(std::optional<ConnectionProfile> profile) {
    if (assignIfChanged(loadingProfile_, std::move(profile))) {
        Q_EMIT loadingProfileChanged();
    }
}

void BrowserModel::setSession(std::shared_ptr<RemoteSession> session,
                              std::optional<ConnectionProfile> profile) {
    // Session and profile change together: reusesSession judges the session by this profile, and a
    // stale one could send a load to the wrong server.
    session_ = std::move(session);
    sessionProfile_ = std::move(profile);
    Q_EMIT sessionChanged();
}

void BrowserModel::setSessionToken(UUID token) {
    if (assignIfChanged(sessionToken_, token)) {
        Q_EMIT sessionTokenChanged();
    }
}

// --- Derived
// ------------------------------------------------------------------------------------------------

const std::vector<RemoteEntry>& BrowserModel::selectedEntries() const {
    // Worked out on first use and kept until forgetSelectedEntries; the returned reference is good
    // no longer than that.
    if (!selectedEntries_) {
        std::vector<RemoteEntry> chosen;
        if (!selected_.empty() && listingOrder_) {
            const std::vector<RemoteEntry>& entries = listing_->entries();
            // Held here: rows sorted now are owned by this pointer alone.
            const RemoteListing::Rows rows = listing_->sortedRows(*listingOrder_, showHidden_);
            // Rows are indexes into the entries, in display order. With rows 2, 0, 1 and entries 0
            // and 2 selected, the result is entry 2, then entry 0.
            for (const std::uint32_t row : *rows) {
                if (selected_.contains(entries[row].path)) {
                    chosen.push_back(entries[row]);
                }
            }
        } else if (!selected_.empty()) {
            for (const auto& entry : visibleEntries()) {
                if (selected_.contains(entry.path)) {
                    chosen.push_back(entry);
                }
            }
        }
        selectedEntries_ = std::move(chosen);
    }
    return *selectedEntries_;
}

// --- Operations
// ---------------------------------------------------------------------------------------------

void BrowserModel::show(const ConnectionProfile& profile, RemoteConnector connect,
                        std::optional<std::string> restoredPath) {
    // A folder shown without an error is left alone, so calling this again does not reload it.
    if (!path_.empty() && !error_) {
        return;
    }
    if (isLoading_ && loadingProfile_) {
        // Approvals of certificates change while a connection waits for one; the server is the same.
        ConnectionProfile loading = *loadingProfile_;
        loading.tlsCertificateApprovals = profile.tlsCertificateApprovals;
        if (loading == profile) {
            return;
        }
    }
    // The restored folder counts only while no folder has been shown yet. It may have vanished
    // since it was saved, so the default folder goes along as the fallback.
    if (path_.empty() && restoredPath && *restoredPath != profile.defaultRemoteDirectory) {
        load(*restoredPath, profile, std::move(connect), profile.defaultRemoteDirectory);
        return;
    }
    load(path_.empty() ? profile.defaultRemoteDirectory : path_, profile, std::move(connect));
}

void BrowserModel::load(std::string path, ConnectionProfile profile, RemoteConnector connect,
                        std::optional<std::string> fallback) {
    // The generation alone would discard the old result; cancelling also aborts the call it may be
    // waiting on.
    if (task_) {
        task_.cancel();
    }
    // The cancelled load may be using this session, which its cancellation aborts, so the new load
    // must not reuse it. An idle session stays open for reuse.
    if (isLoading_) {
        closeSession();
    }
    Request request{UUID::random(), std::move(path), std::move(profile), std::move(connect),
                    std::move(fallback)};
    // Set before the task starts, because its result is checked against it. If load B starts
    // before load A ends, A finds B's ID here and changes nothing.
    setGeneration(request.id);
    setIsLoading(true);
    setError(std::nullopt);
    setLoadingProfile(request.profile);
    logger_.info("Browser load started request=" + request.id.uuidString() + " " +
                 request.profile.logDescription() + " path=" + request.path);
    // The task may outlive the model, so it gets a guarded pointer. The request is moved last,
    // after the lines above have read it.
    setTask(TaskHandle::start(&BrowserModel::runLoad, QPointer<BrowserModel>(this), std::move(request)));
}

void BrowserModel::closeSession() {
    if (!session_) {
        return;
    }
    std::shared_ptr<RemoteSession> closing = session_;
    // The model lets go of the session first, so no load can pick it up while it closes. The
    // closing task owns its own reference and the caller does not wait for it.
    setSession(nullptr, std::nullopt);
    TaskHandle::start(
        [](std::stop_token, std::shared_ptr<RemoteSession> session) -> QCoro::Task<> {
            co_await onPool([&] { session->close(); });
        },
        std::move(closing));
}

void BrowserModel::reconnect(const ConnectionProfile& profile, RemoteConnector connect) {
    if (challenge_) {
        setChallenge(std::nullopt);
    }
    // Without this, load would reuse an open session whose profile is equal, and no new connection
    // would be made.
    closeSession();
    if (path_.empty()) {
        load(profile.defaultRemoteDirectory, profile, std::move(connect));
        return;
    }
    load(path_, profile, std::move(connect), profile.defaultRemoteDirectory);
}

void BrowserModel::declineChallenge(const UUID& challengeID) {
    // An answer to an earlier question must not dismiss the one now shown.
    if (!challenge_ || challenge_->id != challengeID) {
        return;
    }
    setChallenge(std::nullopt);
    // While a load is running, its own outcome decides what is shown, so the refusal is not set as
    // an error.
    if (!isLoading_) {
        setError(BrowserFailure::other(std::string(hostKeyDeclinedMessage)));
    }
}

bool BrowserModel::reusesSession(const ConnectionProfile& profile) const {
    return session_ && sessionProfile_ == profile;
}

// --- The load task
// ------------------------------------------------------------------------------------------

QCoro::Task<> BrowserModel::runLoad(std::stop_token stop, QPointer<BrowserModel> self, Request request) {
    Listed listed;
    std::exception_ptr failure;
    try {
        listed = co_await browse(stop, self, request);
    } catch (...) {
        failure = std::current_exception();
    }
    // The model may have been destroyed during the await; nobody is left to take the result.
    if (!self) {
        co_return;
    }
    if (failure) {
        self->applyFailure(failure, request, stop.stop_requested());
    } else {
        self->applyListing(std::move(listed), request, stop.stop_requested());
    }
}

QCoro::Task<BrowserModel::Listed> BrowserModel::browse(std::stop_token stop, QPointer<BrowserModel> self,
                                                       Request request) {
    // Noted before the attempt, because list may close or replace the session, after which this
    // could no longer be told.
    const bool reused = self && self->reusesSession(request.profile);
    std::exception_ptr failure;
    try {
        co_return co_await list(stop, self, request);
    } catch (...) {
        // Kept for after the handler, since co_await is not allowed inside a catch block.
        failure = std::current_exception();
    }
    // A cancelled load was aborted on purpose: its "disconnected" says nothing about the server, and a new
    // connection would serve nobody.
    if (reused && self && !stop.stop_requested() && leavesSessionUnusable(remoteError(failure))) {
        self->logger_.notice("Browser session no longer usable; connecting again " +
                             request.profile.logDescription());
        // The failed attempt has closed the broken session, so this one connects anew. It is the
        // only retry: a second failure goes to the caller, as does the first failure of a fresh
        // connection.
        co_return co_await list(stop, self, request);
    }
    std::rethrow_exception(failure);
}

QCoro::Task<BrowserModel::Listed> BrowserModel::list(std::stop_token stop, QPointer<BrowserModel> self,
                                                     Request request) {
    if (!self) {
        throw CancellationError();
    }
    std::shared_ptr<RemoteSession> session;
    UUID token;
    if (self->reusesSession(request.profile)) {
        session = self->session_;
        token = self->sessionToken_;
    } else {
        // Whatever session is open belongs to a different profile and must go before the new
        // connection is made.
        self->closeSession();
        const RemoteConnector& connect = request.connect;
        const ConnectionProfile& profile = request.profile;
        session = co_await onPool([&] { return connect(profile, stop); });
        // The model does not hold this session yet, so closeSession could not reach it; it has to
        // be closed here.
        if (!self || stop.stop_requested()) {
            co_await onPool([&] { session->close(); });
            throw CancellationError();
        }
        // The token marks this one session, so that a failure later on can tell whether the model
        // still holds it.
        token = UUID::random();
        self->setSession(session, request.profile);
        self->setSessionToken(token);
    }

    Listed listed;
    std::exception_ptr failure;
    try {
        // Cancelling the task cuts the session, so a call that waits on the server fails at once (with
        // "disconnected").
        std::stop_callback abortOnCancel(stop, [session] { session->abort(); });
        const std::string& requested = request.path;
        // Read before the work moves to the pool, so the lambda uses a copy and leaves the model
        // alone.
        const std::optional<RemoteSort> order = self->listingOrder_;
        listed = co_await onPool([&] {
            Listed found;
            // The canonical path travels back with the listing, so the path shown can differ from
            // the one requested.
            found.path = session->canonicalPath(requested);
            RemoteFolderListing folder = session->listFolder(found.path);
            found.listing =
                RemoteListing::make(std::move(folder.entries), stop, order, folder.unreadableCount);
            return found;
        });
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return listed;
    }
    // A missing folder or a refused permission leaves the session open for the next load; a
    // cancelled call or a lost connection does not.
    const bool unusable = CancellationError::holds(failure) || stop.stop_requested() ||
                          leavesSessionUnusable(remoteError(failure));
    // While this call waited, a newer load may have put its own session in place. The tokens then
    // differ, and closing would cut the wrong connection.
    if (unusable && self && self->sessionToken_ == token) {
        self->closeSession();
    }
    std::rethrow_exception(failure);
}

void BrowserModel::applyListing(Listed listed, const Request& request, bool cancelled) {
    if (generation_ != request.id || cancelled) {
        return;
    }
    setPath(listed.path);
    setPathInput(listed.path);
    // Counted before the listing is moved away.
    const std::size_t count = listed.listing->size();
    setListing(std::move(listed.listing));
    logger_.info("Browser load finished request=" + request.id.uuidString() + " path=" + path_ +
                 " entries=" + std::to_string(count));
    // The selected paths still listed, marked on the new entries. When all are, the selection is the same and
    // is not announced; it only stops keeping the previous listing.
    PathSet kept = selected_.within(listing_);
    // With three paths selected and two still listed, setSelected shrinks the selection and
    // announces it. With all three listed, the marked set is swapped in silently.
    if (kept.size() == selected_.size()) {
        selected_ = std::move(kept);
    } else {
        setSelected(std::move(kept));
    }
    // Cleared last, so whoever reacts to the end of loading finds path, entries and selection in
    // place.
    setIsLoading(false);
}

void BrowserModel::applyFailure(const std::exception_ptr& failure, const Request& request, bool cancelled) {
    const std::string requestText = request.id.uuidString();
    if (cancelled || CancellationError::holds(failure)) {
        logger_.debug("Browser load cancelled request=" + requestText);
    } else {
        logger_.error("Browser load failed request=" + requestText +
                          " profile=" + request.profile.id.uuidString() + " path=" + request.path,
                      failure);
    }
    // Checked after logging, so the failure of a superseded request still leaves a trace but does
    // not touch the state of the newer one.
    if (generation_ != request.id || cancelled) {
        return;
    }
    const RemoteError* error = remoteError(failure);
    if (request.fallback && *request.fallback != request.path &&
        hasCase(error, {RemoteError::Case::fileNotFound, RemoteError::Case::permissionDenied})) {
        logger_.notice("Browser start folder is gone; opening the default folder request=" + requestText);
        // No fallback is passed on, so a default folder that fails too ends in an error and not in
        // another round.
        load(*request.fallback, request.profile, request.connect);
        // The new load has already set the generation and the loading flag; going on would mark it
        // as finished.
        return;
    }
    // An unapproved host key becomes a question for the user, which keeps the profile and path of
    // the request that raised it.
    if (error != nullptr && error->errorCase() == RemoteError::Case::hostKeyApproval) {
        const auto* approval = error->hostKeyApprovalPayload();
        setChallenge(HostChallenge{UUID::random(), request.profile, approval->key, approval->fingerprint,
                                   approval->changed, request.path});
    } else {
        setError(failureFor(failure, request.profile));
    }
    setIsLoading(false);
}

} // namespace quillmere
