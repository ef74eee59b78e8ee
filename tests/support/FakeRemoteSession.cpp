/*
 * Serves an in-memory file tree through the remote session and file interfaces and lets a test
 * script delays, gates and failures. The server, its sessions and their files share one state
 * object, and a blocking call takes its mutex, resolves the path, passes the common prologue and
 * then looks at the tree. Reads take another path: the caller gets a future at once, and the
 * request is either parked at a gate or queued on the responder, which fills the promise later.
 * Sessions and files own the state, while gates and connectors hold it weakly. Made sessions sit
 * in a registry with its own mutex, locked before the state's mutex when both are needed.
 */
#include "support/FakeRemoteSession.h"

#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereCore/RemotePath.h"
#include "QuillmereCore/SerialQueue.h"

#include <algorithm>
#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace quillmere::testing {

namespace detail {

// One item of the tree, keyed by its resolved path in the state's map. There is no child list:
// folders find their children by comparing parent paths.
struct FakeNode {
    RemoteEntryKind kind = RemoteEntryKind::other;
    Bytes contents;
    std::optional<Date> modificationDate;
    bool dateIsApproximate = false;
};

// Shared by a session and the files it opened, so that one flag set under the state's mutex cuts
// them all off.
struct FakeSessionState {
    bool aborted = false;
    bool closed = false;
    bool unusable() const { return aborted || closed; }
};

// State of one opened file, shared by the handle and its pending reads, so a read can still be
// settled after the handle is gone.
struct FakeFileState {
    std::string path;
    bool concurrentReads = true;
    bool closed = false;
    std::shared_ptr<FakeSessionState> session;
    std::size_t readsInFlight = 0;
    // Offset just after the last byte delivered by a successful read. A failed read leaves it
    // alone, so a retry at the same offset is not counted as going backwards.
    std::uint64_t endOfLastRead = 0;
};

struct FakeRule {
    FakeOperation operation;
    // Compared as written with the resolved path of the call, so it must be in resolved form:
    // "/pub/" does not match a call on "/pub". For connects it is compared with the host.
    std::string path;
    std::optional<std::uint64_t> offset;
    std::exception_ptr error;
    // Matches left; none means the rule does not run out. A rule at zero stays in the list and is
    // skipped.
    std::optional<int> remaining;
};

struct FakeGateRule {
    FakeOperation operation;
    std::string path;
    std::optional<std::uint64_t> offset;
    std::shared_ptr<FakeGate> gate;
};

// One read request between the call and its answer. It is shared because the parked list, the
// responder's job and the caller's stack may each hold it in turn.
struct PendingRead {
    std::promise<Bytes> promise;
    std::shared_ptr<FakeFileState> file;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    // Chosen when the read is requested and delivered when it is answered, so scripted failures
    // follow the order of requests even if gates change the order of answers.
    std::exception_ptr scriptedError;
    std::shared_ptr<FakeGate> gate; // set while parked at a gate
    // Guards the promise, which may be given a result only once.
    bool settled = false;
};

struct FakeResponder {
    SerialQueue queue{"fake-remote"};
};

// The server keeps every session it made for the test to inspect; sessions do not point back.
struct FakeSessionRegistry {
    // Held while sessions are asked whether they are open, which locks the state's mutex. Taking
    // this one while holding the state's mutex would reverse that order and could deadlock.
    std::mutex mutex;
    std::vector<std::shared_ptr<FakeRemoteSession>> sessions;
    std::optional<std::size_t> sessionLimit;
    std::size_t refusedLogins = 0;
};

// Everything the fake knows, behind one mutex; every wait of the fake uses `changed`.
struct FakeRemoteState {
    // The member functions below do not lock; their callers hold this mutex, apart from the
    // constructor's first use of resolve.
    std::mutex mutex;
    // The _any variant is needed for waits that a stop token can end.
    std::condition_variable_any changed;

    std::string home;
    std::map<std::string, FakeNode> tree;
    // Kept apart from the tree, so removing a folder and adding it again leaves its count in
    // place.
    std::map<std::string, std::size_t> unreadable; // by folder
    std::set<std::string> unrequestable;
    bool concurrentReads = true;
    bool concurrentRequests = false;
    std::optional<std::uint32_t> maximumReadLength;
    std::chrono::milliseconds readLatency{0};
    std::vector<FakeRule> rules;
    std::vector<FakeGateRule> gates;
    // Reads waiting at a gate, in request order. No thread blocks for them; they leave when the
    // gate is released or when their file or session is cut.
    std::vector<std::shared_ptr<PendingRead>> parked;
    std::vector<FakeReadRecord> reads;
    std::size_t violations = 0;

    static bool pathMatches(const std::string& rulePath, const std::string& path) {
        return rulePath.empty() || rulePath == path;
    }

    // Returns the error of the first rule that matches and uses up one of its times, or null.
    // Because the first match wins, a rule without a limit hides later rules for the same calls.
    // With rules A (once) and B (once) on one path, the first call gets A, the second B and the
    // third passes.
    std::exception_ptr takeFailure(FakeOperation operation, const std::string& path,
                                   std::optional<std::uint64_t> offset = std::nullopt) {
        for (auto& rule : rules) {
            // A rule with an offset matches only a read that starts exactly there: a rule at 4
            // ignores a read of 8 bytes from 0.
            if (rule.operation != operation || !pathMatches(rule.path, path) ||
                (rule.offset && rule.offset != offset) || (rule.remaining && *rule.remaining <= 0)) {
                continue;
            }
            if (rule.remaining) {
                --*rule.remaining;
            }
            return rule.error;
        }
        return nullptr;
    }

    // Finds the first matching gate that is still shut. Released gates stay in the list but are
    // passed over, so a path can be blocked again with a new gate. The shared pointer keeps the
    // gate valid while a waiter has given up the mutex.
    std::shared_ptr<FakeGate> gateFor(FakeOperation operation, const std::string& path,
                                      std::optional<std::uint64_t> offset = std::nullopt) {
        for (auto& rule : gates) {
            if (rule.operation == operation && pathMatches(rule.path, path) &&
                (!rule.offset || rule.offset == offset) && !rule.gate->released_) {
                return rule.gate;
            }
        }
        return nullptr;
    }

    // Counts the call and wakes waitForArrivals. The count is a running total and does not fall
    // when a call leaves the gate.
    void arrive(FakeGate& gate) {
        ++gate.arrivals_;
        changed.notify_all();
    }

    // Waits at a gate until it opens; a session cut or a stop request ends the wait with its error.
    void waitAtGate(std::unique_lock<std::mutex>& lock, FakeGate& gate, const FakeSessionState* session,
                    std::stop_token stop) {
        arrive(gate);
        // Gives up the mutex while waiting, so tree, rules and session may have changed on return.
        // The wait also returns when a stop is requested with the condition still false, hence the
        // checks below.
        changed.wait(lock, stop,
                     [&] { return gate.released_ || (session != nullptr && session->unusable()); });
        // Tested before the stop token, so a call that was both cut and cancelled reports the
        // disconnection.
        if (session != nullptr && session->unusable()) {
            throw RemoteError::disconnected();
        }
        throwIfCancelled(stop);
    }

    // Runs the common prologue of a blocking call: usable session, stop token, gate, scripted failure.
    void enter(std::unique_lock<std::mutex>& lock, FakeOperation operation, const std::string& path,
               const FakeSessionState* session, std::stop_token stop) {
        // A connect passes no session, since none exists yet.
        if (session != nullptr && session->unusable()) {
            throw RemoteError::disconnected();
        }
        throwIfCancelled(stop);
        // Only one gate is looked up per call; after passing it, the call does not stop at a
        // second matching gate.
        if (auto gate = gateFor(operation, path)) {
            waitAtGate(lock, *gate, session, stop);
        }
        // Taken after the gate, so a call that was cut or cancelled while waiting does not use up
        // a scripted failure.
        if (auto error = takeFailure(operation, path)) {
            std::rethrow_exception(error);
        }
    }

    // Turns a path into the key form of the tree: absolute, without empty, "." or ".." pieces and
    // without a trailing slash. With home "/home/u", "../x/./y" becomes "/home/u/../x/./y"; the
    // ".." drops "u", giving "/home/x/y". A ".." at the root is ignored. Links are not followed;
    // the work is on text alone.
    std::string resolve(const std::string& path) const {
        std::string absolute = path;
        if (path.empty() || path.front() != '/') {
            absolute = home + "/" + path;
        }
        std::vector<std::string> pieces;
        std::size_t start = 0;
        while (start <= absolute.size()) {
            // When no slash is left, find returns npos and min cuts it to the size; start then
            // moves past the size and ends the loop.
            std::size_t end = std::min(absolute.find('/', start), absolute.size());
            std::string piece = absolute.substr(start, end - start);
            if (piece == "..") {
                if (!pieces.empty()) {
                    pieces.pop_back();
                }
            } else if (!piece.empty() && piece != ".") {
                pieces.push_back(piece);
            }
            start = end + 1;
        }
        std::string result;
        for (const auto& piece : pieces) {
            result += "/" + piece;
        }
        return result.empty() ? "/" : result;
    }

    // Looks up a key already in resolved form. The reference is valid only while the mutex is
    // held, as another thread could then replace or erase the node.
    const FakeNode& node(const std::string& resolved) const {
        auto it = tree.find(resolved);
        if (it == tree.end()) {
            throw RemoteError::fileNotFound();
        }
        return it->second;
    }

    // The root has no piece after its slash, so it is named "/"; "/pub/a.bin" gives "a.bin".
    static std::string lastPiece(const std::string& resolved) {
        if (resolved == "/") {
            return "/";
        }
        return resolved.substr(resolved.rfind('/') + 1);
    }

    // Name and path are passed in because the reported path follows the spelling the caller used,
    // not the tree's key. Only files get a byte count.
    static RemoteEntry entry(const std::string& name, const std::string& path, const FakeNode& node) {
        RemoteEntry result{
            name, path, node.kind, std::nullopt, node.modificationDate, node.dateIsApproximate};
        if (node.kind == RemoteEntryKind::file) {
            result.byteCount = node.contents.size();
        }
        return result;
    }

    // For "/a/b/c" this makes sure that "/a/b" and "/a" are directories. A folder that exists
    // keeps its date; an item of another kind on the way is turned into a directory.
    void makeParents(const std::string& resolved) {
        for (std::string folder = RemotePath::parent(resolved); folder != "/";
             folder = RemotePath::parent(folder)) {
            auto& parent = tree[folder];
            parent.kind = RemoteEntryKind::directory;
        }
    }

    // The one place where a read gets its result. A second call is ignored; otherwise the promise
    // would throw and the in-flight count would drop twice.
    void settle(PendingRead& read, std::exception_ptr error, Bytes bytes = {}) {
        if (read.settled) {
            return;
        }
        read.settled = true;
        // Balances the increment made when the read was requested, for failures as well as
        // successes.
        --read.file->readsInFlight;
        if (error) {
            read.promise.set_exception(error);
            return;
        }
        // Uses the bytes delivered, not those asked for: a read of 4 at offset 0 that returns 2
        // sets this to 2, so the next read may start at 2. It must come before the bytes are moved
        // into the promise.
        read.file->endOfLastRead = read.offset + bytes.size();
        read.promise.set_value(std::move(bytes));
    }

    // Answers a read from the tree as it is now.
    void answer(PendingRead& read) {
        // Checked again here because the file or session may have been closed while the read
        // waited in the queue. This comes before the scripted error, so a cut read reports the
        // disconnection.
        if (read.file->closed || read.file->session->unusable()) {
            settle(read, std::make_exception_ptr(RemoteError::disconnected()));
            return;
        }
        if (read.scriptedError) {
            settle(read, read.scriptedError);
            return;
        }
        // Looked up by path at answer time, so an open handle sees a file that was replaced, and
        // fails if it was removed.
        auto it = tree.find(read.file->path);
        if (it == tree.end() || it->second.kind != RemoteEntryKind::file) {
            settle(read, std::make_exception_ptr(RemoteError::fileNotFound()));
            return;
        }
        const Bytes& contents = it->second.contents;
        std::uint64_t length = read.length;
        if (maximumReadLength) {
            length = std::min<std::uint64_t>(length, *maximumReadLength);
        }
        // Clamping both ends yields short and empty reads. With 5 bytes of contents, offset 3,
        // length 4 and a maximum of 3, the range is 3 to min(6, 5), so 2 bytes. Offset 9 gives 5
        // to 5, an empty result that marks the end of the file.
        const std::uint64_t begin = std::min<std::uint64_t>(read.offset, contents.size());
        const std::uint64_t end = std::min<std::uint64_t>(begin + length, contents.size());
        settle(read, nullptr, Bytes(contents.begin() + begin, contents.begin() + end));
    }

    // Fails every parked read that the predicate selects.
    template <typename Predicate>
    void failParked(Predicate predicate) {
        // Moves the selected reads to the back while both groups keep their order, so the rest can
        // later be released in request order.
        auto keep = std::stable_partition(parked.begin(), parked.end(),
                                          [&](const auto& read) { return !predicate(*read); });
        for (auto it = keep; it != parked.end(); ++it) {
            settle(**it, std::make_exception_ptr(RemoteError::disconnected()));
        }
        parked.erase(keep, parked.end());
    }

    void reportViolation(const std::string& what) {
        ++violations;
        // A non-fatal test failure: the read itself goes on and is answered as usual.
        ADD_FAILURE() << "Fake remote file without concurrent reads: " << what;
    }
};

// Queues the answer for the responder. The job owns the state and the read but not the responder,
// so a waiting job does not keep its own queue alive.
void enqueueAnswer(const std::shared_ptr<FakeRemoteState>& state, FakeResponder& responder,
                   std::shared_ptr<PendingRead> read, std::chrono::milliseconds latency) {
    responder.queue.async([state, read = std::move(read), latency] {
        if (latency.count() > 0) {
            // Sleeps before taking the mutex, so other calls, including an abort, can proceed
            // during the latency.
            std::this_thread::sleep_for(latency);
        }
        std::lock_guard lock(state->mutex);
        state->answer(*read);
    });
}

} // namespace detail

using detail::FakeRemoteState;

// MARK: FakeGate

FakeGate::FakeGate(std::weak_ptr<detail::FakeRemoteState> state) : state_(std::move(state)) {}

// Does nothing once the state is gone; no call can be waiting then, since a waiting call holds the
// state.
void FakeGate::release() {
    auto state = state_.lock();
    if (!state) {
        return;
    }
    {
        std::lock_guard lock(state->mutex);
        // Set under the mutex, so a read either parked before this point, and is found by the
        // callback below, or sees the gate open.
        released_ = true;
    }
    state->changed.notify_all();
    // Called after the mutex is given up, because the callback locks it again to collect the
    // parked reads.
    if (onRelease_) {
        onRelease_();
    }
}

bool FakeGate::isReleased() const {
    auto state = state_.lock();
    if (!state) {
        return released_;
    }
    std::lock_guard lock(state->mutex);
    return released_;
}

std::size_t FakeGate::arrivals() const {
    auto state = state_.lock();
    if (!state) {
        return arrivals_;
    }
    std::lock_guard lock(state->mutex);
    return arrivals_;
}

// Counts parked reads as well as blocked calls. Arrivals from before this call count too, so it
// returns at once if enough have come already.
bool FakeGate::waitForArrivals(std::size_t count, std::chrono::milliseconds timeout) const {
    auto state = state_.lock();
    if (!state) {
        return arrivals_ >= count;
    }
    std::unique_lock lock(state->mutex);
    return state->changed.wait_for(lock, timeout, [&] { return arrivals_ >= count; });
}

// MARK: FakeRemoteServer

FakeRemoteServer::FakeRemoteServer(std::string homeDirectory)
    : state_(std::make_shared<FakeRemoteState>()), responder_(std::make_shared<detail::FakeResponder>()),
      registry_(std::make_shared<detail::FakeSessionRegistry>()) {
    state_->tree["/"].kind = RemoteEntryKind::directory;
    // Home is still empty here, so a relative argument is placed under the root: "docs" becomes
    // "/docs".
    state_->home = state_->resolve(homeDirectory.empty() ? "/" : homeDirectory);
    if (state_->home != "/") {
        addDirectory(state_->home);
    }
}

FakeRemoteServer::~FakeRemoteServer() = default;

void FakeRemoteServer::addDirectory(const std::string& path, std::optional<Date> modificationDate) {
    std::lock_guard lock(state_->mutex);
    const std::string resolved = state_->resolve(path);
    // Parents come first, then the item's node is replaced as a whole, dropping the earlier
    // contents and date.
    state_->makeParents(resolved);
    state_->tree[resolved] = detail::FakeNode{RemoteEntryKind::directory, {}, modificationDate, false};
}

void FakeRemoteServer::addFile(const std::string& path, Bytes contents, std::optional<Date> modificationDate,
                               bool dateIsApproximate) {
    std::lock_guard lock(state_->mutex);
    const std::string resolved = state_->resolve(path);
    state_->makeParents(resolved);
    state_->tree[resolved] =
        detail::FakeNode{RemoteEntryKind::file, std::move(contents), modificationDate, dateIsApproximate};
}

void FakeRemoteServer::addItem(const std::string& path, RemoteEntryKind kind) {
    std::lock_guard lock(state_->mutex);
    const std::string resolved = state_->resolve(path);
    state_->makeParents(resolved);
    state_->tree[resolved] = detail::FakeNode{kind, {}, std::nullopt, false};
}

void FakeRemoteServer::remove(const std::string& path) {
    std::lock_guard lock(state_->mutex);
    const std::string resolved = state_->resolve(path);
    std::erase_if(state_->tree, [&](const auto& item) {
        const std::string& key = item.first;
        // The slash after the prefix keeps neighbours: removing "/pub" takes "/pub/a" but leaves
        // "/public". Removing "/" empties the tree but keeps the root, which listings and lookups
        // rely on.
        return key != "/" && (key == resolved || key.starts_with(resolved == "/" ? "/" : resolved + "/"));
    });
}

void FakeRemoteServer::addUnreadable(const std::string& folder, std::size_t count) {
    std::lock_guard lock(state_->mutex);
    state_->unreadable[state_->resolve(folder)] = count;
}

void FakeRemoteServer::addUnrequestable(const std::string& path) {
    std::lock_guard lock(state_->mutex);
    state_->unrequestable.insert(state_->resolve(path));
}

void FakeRemoteServer::setSupportsConcurrentReads(bool supported) {
    std::lock_guard lock(state_->mutex);
    state_->concurrentReads = supported;
}

void FakeRemoteServer::setSupportsConcurrentRequests(bool supported) {
    std::lock_guard lock(state_->mutex);
    state_->concurrentRequests = supported;
}

void FakeRemoteServer::setMaximumReadLength(std::optional<std::uint32_t> length) {
    std::lock_guard lock(state_->mutex);
    // Applied when a read is answered, so it also affects reads already queued or parked.
    state_->maximumReadLength = length;
}

void FakeRemoteServer::setReadLatency(std::chrono::milliseconds latency) {
    std::lock_guard lock(state_->mutex);
    // Copied when a read is queued, so reads already in the queue keep the earlier latency. Parked
    // reads take the value current at their release.
    state_->readLatency = latency;
}

void FakeRemoteServer::fail(FakeOperation operation, std::string path, std::exception_ptr error,
                            std::optional<int> times) {
    std::lock_guard lock(state_->mutex);
    state_->rules.push_back(
        detail::FakeRule{operation, std::move(path), std::nullopt, std::move(error), times});
}

void FakeRemoteServer::failRead(std::string path, std::optional<std::uint64_t> offset,
                                std::exception_ptr error, std::optional<int> times) {
    std::lock_guard lock(state_->mutex);
    state_->rules.push_back(
        detail::FakeRule{FakeOperation::read, std::move(path), offset, std::move(error), times});
}

std::shared_ptr<FakeGate> FakeRemoteServer::block(FakeOperation operation, std::string path) {
    if (operation == FakeOperation::read) {
        // Reads need the release callback that blockRead installs; a plain gate would leave them
        // parked after its release.
        return blockRead(std::move(path));
    }
    auto gate = std::make_shared<FakeGate>(state_);
    std::lock_guard lock(state_->mutex);
    state_->gates.push_back(detail::FakeGateRule{operation, std::move(path), std::nullopt, gate});
    return gate;
}

std::shared_ptr<FakeGate> FakeRemoteServer::blockRead(std::string path, std::optional<std::uint64_t> offset) {
    // Released reads go to the responder like any other; the gate must not keep the server alive.
    std::weak_ptr<FakeRemoteState> weakState = state_;
    std::weak_ptr<detail::FakeResponder> weakResponder = responder_;
    auto gate = std::make_shared<FakeGate>(state_);
    // The callback is stored in the gate itself, so a strong pointer here would be a cycle and the
    // gate would not be freed.
    std::weak_ptr<FakeGate> weakGate = gate;
    gate->onRelease_ = [weakState, weakResponder, weakGate] {
        auto state = weakState.lock();
        auto responder = weakResponder.lock();
        auto released = weakGate.lock();
        if (!state || !responder || !released) {
            return;
        }
        std::vector<std::shared_ptr<detail::PendingRead>> reads;
        std::chrono::milliseconds latency{0};
        {
            std::lock_guard lock(state->mutex);
            // Picks only this gate's reads; those parked at other gates stay, in order.
            auto moved = std::stable_partition(state->parked.begin(), state->parked.end(),
                                               [&](const auto& read) { return read->gate != released; });
            reads.assign(moved, state->parked.end());
            state->parked.erase(moved, state->parked.end());
            latency = state->readLatency;
        }
        // Queued outside the mutex. The reads have left the parked list, so an abort from now on
        // reaches them through the check made when they are answered.
        for (auto& read : reads) {
            read->gate.reset();
            detail::enqueueAnswer(state, *responder, std::move(read), latency);
        }
    };
    std::lock_guard lock(state_->mutex);
    state_->gates.push_back(detail::FakeGateRule{FakeOperation::read, std::move(path), offset, gate});
    return gate;
}

RemoteConnector FakeRemoteServer::connector() {
    std::weak_ptr<FakeRemoteState> weakState = state_;
    std::weak_ptr<detail::FakeResponder> weakResponder = responder_;
    std::weak_ptr<detail::FakeSessionRegistry> weakRegistry = registry_;
    return [weakState, weakResponder, weakRegistry](const ConnectionProfile& profile,
                                                    std::stop_token stop) -> std::shared_ptr<RemoteSession> {
        auto state = weakState.lock();
        auto responder = weakResponder.lock();
        auto registry = weakRegistry.lock();
        // Holds once the server is destroyed: connectors then fail, though sessions made earlier
        // keep the state and responder and go on working.
        if (!state || !responder || !registry) {
            throw RemoteError::disconnected();
        }
        {
            std::unique_lock lock(state->mutex);
            // In its own scope so that the state's mutex is free again: counting sessions and
            // constructing a new one both lock it. A connect stopped here is not counted as a
            // refused login.
            state->enter(lock, FakeOperation::connect, profile.host, nullptr, stop);
        }
        // Counted and admitted at once, as a server counts a login: two connects never both take the
        // last place.
        std::lock_guard lock(registry->mutex);
        if (registry->sessionLimit) {
            // Closed and aborted sessions stay in the list but free their place. With a limit of
            // 2, one closed and one open session count as 1, so another connect is admitted.
            const auto open =
                std::count_if(registry->sessions.begin(), registry->sessions.end(),
                              [](const auto& made) { return !made->isAborted() && !made->isClosed(); });
            if (static_cast<std::size_t>(open) >= *registry->sessionLimit) {
                ++registry->refusedLogins;
                throw RemoteError::tooManyConnections();
            }
        }
        auto session = std::make_shared<FakeRemoteSession>(state, responder, profile);
        registry->sessions.push_back(session);
        return session;
    };
}

void FakeRemoteServer::setSessionLimit(std::optional<std::size_t> limit) {
    std::lock_guard lock(registry_->mutex);
    registry_->sessionLimit = limit;
}

std::size_t FakeRemoteServer::refusedLogins() const {
    std::lock_guard lock(registry_->mutex);
    return registry_->refusedLogins;
}

std::shared_ptr<FakeRemoteSession> FakeRemoteServer::connect(const ConnectionProfile& profile,
                                                             std::stop_token stop) {
    // The cast is valid because the connector above creates no other kind of session.
    return std::static_pointer_cast<FakeRemoteSession>(connector()(profile, stop));
}

std::vector<std::shared_ptr<FakeRemoteSession>> FakeRemoteServer::sessions() const {
    std::lock_guard lock(registry_->mutex);
    return registry_->sessions;
}

std::size_t FakeRemoteServer::connectionCount() const {
    std::lock_guard lock(registry_->mutex);
    // Includes sessions that have since been closed or aborted, but not refused connects.
    return registry_->sessions.size();
}

std::vector<FakeReadRecord> FakeRemoteServer::reads() const {
    std::lock_guard lock(state_->mutex);
    return state_->reads;
}

std::size_t FakeRemoteServer::readOrderViolations() const {
    std::lock_guard lock(state_->mutex);
    return state_->violations;
}

// MARK: FakeRemoteSession

FakeRemoteSession::FakeRemoteSession(std::shared_ptr<detail::FakeRemoteState> state,
                                     std::shared_ptr<detail::FakeResponder> responder,
                                     ConnectionProfile profile)
    : state_(std::move(state)), responder_(std::move(responder)),
      session_(std::make_shared<detail::FakeSessionState>()), profile_(std::move(profile)) {
    std::lock_guard lock(state_->mutex);
    // A snapshot: it does not change later, so it can be read without the mutex.
    concurrentRequests_ = state_->concurrentRequests;
}

bool FakeRemoteSession::supportsConcurrentRequests() const {
    return concurrentRequests_; // fixed at connection
}

FakeRemoteSession::~FakeRemoteSession() = default;

std::string FakeRemoteSession::canonicalPath(const std::string& path, std::stop_token stop) {
    std::unique_lock lock(state_->mutex);
    const std::string resolved = state_->resolve(path);
    state_->enter(lock, FakeOperation::canonicalPath, resolved, session_.get(), stop);
    // Called only for its exception when the path does not exist. It runs after the prologue, so
    // changes made to the tree while the call waited at a gate are seen.
    state_->node(resolved);
    return resolved;
}

std::vector<RemoteEntry> FakeRemoteSession::listDirectory(const std::string& path, std::stop_token stop) {
    std::unique_lock lock(state_->mutex);
    const std::string resolved = state_->resolve(path);
    state_->enter(lock, FakeOperation::listDirectory, resolved, session_.get(), stop);
    if (state_->node(resolved).kind != RemoteEntryKind::directory) {
        throw RemoteError::unsupportedFile();
    }
    std::vector<RemoteEntry> entries;
    // The map is sorted by path, so the entries come out ordered by name. Only direct children
    // match: "/a/b/c" is skipped when listing "/a".
    for (const auto& [key, node] : state_->tree) {
        if (key != "/" && RemotePath::parent(key) == resolved) {
            const std::string name = FakeRemoteState::lastPiece(key);
            entries.push_back(FakeRemoteState::entry(name, RemotePath::child(name, path), node));
        }
    }
    return entries;
}

// Has no operation of its own: gates and failures scripted for listDirectory apply to it.
RemoteFolderListing FakeRemoteSession::listFolder(const std::string& path, std::stop_token stop) {
    // Must finish before the lock below is taken, because listDirectory locks the same mutex,
    // which is not recursive.
    RemoteFolderListing listing{listDirectory(path, stop), 0};
    std::lock_guard lock(state_->mutex);
    const auto unreadable = state_->unreadable.find(state_->resolve(path));
    listing.unreadableCount = unreadable == state_->unreadable.end() ? 0 : unreadable->second;
    return listing;
}

// Answers from the scripted set alone: it passes no gate, uses up no failure and works on a closed
// session too.
bool FakeRemoteSession::canRequest(const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    return !state_->unrequestable.contains(state_->resolve(path));
}

RemoteEntry FakeRemoteSession::attributes(const std::string& path, std::stop_token stop) {
    std::unique_lock lock(state_->mutex);
    const std::string resolved = state_->resolve(path);
    state_->enter(lock, FakeOperation::attributes, resolved, session_.get(), stop);
    // The name comes from the resolved path but the path is returned as given: with home
    // "/home/u", "." yields the name "u" and the path ".".
    return FakeRemoteState::entry(FakeRemoteState::lastPiece(resolved), path, state_->node(resolved));
}

std::shared_ptr<RemoteReadableFile> FakeRemoteSession::openFile(const std::string& path,
                                                                std::stop_token stop) {
    std::unique_lock lock(state_->mutex);
    const std::string resolved = state_->resolve(path);
    state_->enter(lock, FakeOperation::openFile, resolved, session_.get(), stop);
    if (state_->node(resolved).kind != RemoteEntryKind::file) {
        throw RemoteError::unsupportedFile();
    }
    auto file = std::make_shared<detail::FakeFileState>();
    file->path = resolved;
    // Copied at opening; a later change of the server's setting affects only files opened
    // afterwards.
    file->concurrentReads = state_->concurrentReads;
    file->session = session_;
    return std::make_shared<FakeRemoteFile>(state_, responder_, std::move(file));
}

void FakeRemoteSession::abort() noexcept {
    {
        std::lock_guard lock(state_->mutex);
        session_->aborted = true;
        // Fails only reads parked under this session. Reads already queued fail when answered, and
        // calls blocked at a gate are woken by the notification below.
        state_->failParked([&](const detail::PendingRead& read) { return read.file->session == session_; });
    }
    state_->changed.notify_all();
}

void FakeRemoteSession::close() noexcept {
    {
        std::lock_guard lock(state_->mutex);
        // Acts on waiting and later calls just as abort does; the separate flag lets a test tell
        // which of the two was called.
        session_->closed = true;
        state_->failParked([&](const detail::PendingRead& read) { return read.file->session == session_; });
    }
    state_->changed.notify_all();
}

bool FakeRemoteSession::isAborted() const {
    std::lock_guard lock(state_->mutex);
    return session_->aborted;
}

bool FakeRemoteSession::isClosed() const {
    std::lock_guard lock(state_->mutex);
    return session_->closed;
}

// MARK: FakeRemoteFile

FakeRemoteFile::FakeRemoteFile(std::shared_ptr<detail::FakeRemoteState> state,
                               std::shared_ptr<detail::FakeResponder> responder,
                               std::shared_ptr<detail::FakeFileState> file)
    : state_(std::move(state)), responder_(std::move(responder)), file_(std::move(file)) {}

FakeRemoteFile::~FakeRemoteFile() = default;

bool FakeRemoteFile::supportsConcurrentReads() const {
    return file_->concurrentReads; // fixed at open
}

// Returns without waiting for data. Failures arrive through the future, including the one for a
// closed file or session.
std::future<Bytes> FakeRemoteFile::read(std::uint64_t offset, std::uint32_t length) {
    auto read = std::make_shared<detail::PendingRead>();
    read->file = file_;
    read->offset = offset;
    read->length = length;
    // Taken first, since the read may be settled before this method returns and is moved into the
    // responder's job at the end.
    auto future = read->promise.get_future();
    std::chrono::milliseconds latency{0};
    {
        std::lock_guard lock(state_->mutex);
        // Recorded before the checks, so refused reads appear in the list too.
        state_->reads.push_back(FakeReadRecord{file_->path, offset, length});
        // Raised even for a read that is about to fail, because settling lowers it again.
        ++file_->readsInFlight;
        if (file_->closed || file_->session->unusable()) {
            state_->settle(*read, std::make_exception_ptr(RemoteError::disconnected()));
            return future;
        }
        if (!file_->concurrentReads) {
            // The backwards check runs only when no other read is in flight, since until that one
            // is settled the recorded end is out of date. If the last read ended at 6, a read at 6
            // or beyond passes and one at 4 is reported.
            if (file_->readsInFlight > 1) {
                state_->reportViolation("a read at " + std::to_string(offset) +
                                        " while another is in flight");
            } else if (offset < file_->endOfLastRead) {
                state_->reportViolation("a read at " + std::to_string(offset) +
                                        " before the end of the previous one (" +
                                        std::to_string(file_->endOfLastRead) + ")");
            }
        }
        read->scriptedError = state_->takeFailure(FakeOperation::read, file_->path, offset);
        if (auto gate = state_->gateFor(FakeOperation::read, file_->path, offset)) {
            read->gate = gate;
            // Parked before the arrival is announced and under the same lock, so a test that has
            // seen the arrival can rely on a release or abort reaching this read.
            state_->parked.push_back(read);
            state_->arrive(*gate);
            return future;
        }
        latency = state_->readLatency;
    }
    detail::enqueueAnswer(state_, *responder_, std::move(read), latency);
    return future;
}

RemoteFileVersion FakeRemoteFile::attributes(std::stop_token stop) {
    std::unique_lock lock(state_->mutex);
    // Checked here because the prologue knows only the session, and a file can be closed while its
    // session stays open.
    if (file_->closed) {
        throw RemoteError::disconnected();
    }
    state_->enter(lock, FakeOperation::fileAttributes, file_->path, file_->session.get(), stop);
    const auto& node = state_->node(file_->path);
    if (node.kind != RemoteEntryKind::file) {
        throw RemoteError::unsupportedFile();
    }
    return RemoteFileVersion{node.contents.size(),
                             node.dateIsApproximate ? std::nullopt : node.modificationDate};
}

void FakeRemoteFile::close() noexcept {
    {
        std::lock_guard lock(state_->mutex);
        file_->closed = true;
        // Other files of the session keep their parked reads; two handles on the same path have
        // separate states and are closed separately.
        state_->failParked([&](const detail::PendingRead& read) { return read.file == file_; });
    }
    state_->changed.notify_all();
}

bool FakeRemoteFile::isClosed() const {
    std::lock_guard lock(state_->mutex);
    return file_->closed;
}

const std::string& FakeRemoteFile::path() const {
    // The path is set before the handle is made and not changed afterwards, so no lock is needed.
    // The reference lives as long as the file's shared state.
    return file_->path;
}

} // namespace quillmere::testing
