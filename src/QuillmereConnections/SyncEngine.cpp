/*
 * Runs fetches and sends against the private cloud database on the calling thread and reports the
 * results to the delegate as events. Each run opens with an Operation, which counts it and joins
 * two stop sources, and then checks the account, ending early when nobody is signed in. One mutex
 * guards the saved state, the cancellation source and the count; it is released before the
 * delegate or the cloud is called. A fetch stores its change token only after the matching event
 * was handled, and a StateUpdate then carries the new state out.
 */
#include "QuillmereConnections/SyncEngine.h"

#include "QuillmereCore/CancellationError.h"

#include <algorithm>

namespace quillmere {

namespace {

// The zone's two keys lie flat in the entry, so callers can add a token or a record name beside
// them and decodeZone can read the zone from that same object.
Json encodeZone(const CloudZoneID& zoneID) {
    return Json{{"zoneName", zoneID.zoneName}, {"ownerName", zoneID.ownerName}};
}

CloudZoneID decodeZone(const Json& value) {
    return CloudZoneID{json::field(value, "zoneName", json::decodeString),
                       json::field(value, "ownerName", json::decodeString)};
}

// Keeps the order in which elements were first added; adding an equal one again changes nothing,
// so a change is queued once however often it is reported.
template <typename T>
void appendUnique(std::vector<T>& list, const T& element) {
    if (std::find(list.begin(), list.end(), element) == list.end()) {
        list.push_back(element);
    }
}

} // namespace

// Only reads the changes: one whose provider returns nothing stays in the engine's pending list.
// If that holds for all of them, the result is an empty batch, which ends sendChanges just as a
// missing batch does.
RecordZoneChangeBatch
RecordZoneChangeBatch::make(const std::vector<PendingRecordZoneChange>& changes,
                            const std::function<std::optional<CloudRecord>(const CloudRecordID&)>& provider) {
    RecordZoneChangeBatch batch;
    for (const auto& change : changes) {
        if (auto record = provider(change.recordID)) {
            batch.recordsToSave.push_back(std::move(*record));
        }
    }
    return batch;
}

// One running fetch or send: counted so that cancelOperations can wait for it, and stopped by either the
// caller's token or the engine's cancellation.
class SyncEngine::Operation {
public:
    // Counting the run and taking its token happen under one lock. A requestCancellation on
    // another thread therefore comes either before both, and this run gets the fresh source, or
    // after both, and this run is stopped and waited for.
    Operation(SyncEngine& engine, std::stop_token callerStop) : engine_(engine) {
        std::stop_token cancellation;
        {
            std::lock_guard lock(engine_.mutex_);
            ++engine_.runningOperations_;
            cancellation = engine_.cancellation_.get_token();
        }
        // A stop_callback whose token is already stopped runs inside its own constructor, so a
        // stop requested before this point still reaches combined_.
        forwardCaller_.emplace(std::move(callerStop), Forward{&combined_});
        forwardCancellation_.emplace(std::move(cancellation), Forward{&combined_});
    }
    ~Operation() {
        // Destroying a stop_callback waits for it if it is running on another thread. Doing that
        // first keeps the wait outside the mutex.
        forwardCaller_.reset();
        forwardCancellation_.reset();
        std::lock_guard lock(engine_.mutex_);
        --engine_.runningOperations_;
        // Notified with the mutex held, so a thread in cancelOperations cannot see the count at
        // zero and move on, perhaps to destroy the engine, before this call is done.
        engine_.operationsEnded_.notify_all();
    }

    std::stop_token token() const { return combined_.get_token(); }
    void check() const { throwIfCancelled(combined_.get_token()); }

private:
    struct Forward {
        std::stop_source* target;
        void operator()() const { target->request_stop(); }
    };

    SyncEngine& engine_;
    std::stop_source combined_;
    // Optional because they are built in the constructor's body, once the engine's token has been
    // read under the lock, and are taken down first in the destructor.
    std::optional<std::stop_callback<Forward>> forwardCaller_;
    std::optional<std::stop_callback<Forward>> forwardCancellation_;
};

// The database is taken from the member service_, since the parameter has been moved from by then;
// service_ must stay declared before database_. The delegate is held by reference and has to
// outlive the engine. No event is sent from here.
SyncEngine::SyncEngine(std::shared_ptr<CloudService> service, std::optional<Json> stateSerialization,
                       SyncEngineDelegate& delegate)
    : service_(std::move(service)), database_(service_->privateDatabase()), delegate_(delegate),
      state_(decodeState(stateSerialization)) {}

void SyncEngine::addPendingDatabaseChanges(const std::vector<PendingDatabaseChange>& changes) {
    std::lock_guard lock(mutex_);
    for (const auto& change : changes) {
        appendUnique(state_.pendingDatabaseChanges, change);
    }
}

// Sends no event, so a new change enters the serialized state handed to the delegate only with the
// next StateUpdate.
void SyncEngine::addPendingRecordZoneChanges(const std::vector<PendingRecordZoneChange>& changes) {
    std::lock_guard lock(mutex_);
    for (const auto& change : changes) {
        appendUnique(state_.pendingRecordZoneChanges, change);
    }
}

void SyncEngine::removePendingRecordZoneChanges(const std::vector<PendingRecordZoneChange>& changes) {
    std::lock_guard lock(mutex_);
    std::erase_if(state_.pendingRecordZoneChanges, [&](const PendingRecordZoneChange& change) {
        return std::find(changes.begin(), changes.end(), change) != changes.end();
    });
}

// Returns a copy, which later changes to the list do not affect; sendZoneSaves relies on that.
std::vector<PendingDatabaseChange> SyncEngine::pendingDatabaseChanges() const {
    std::lock_guard lock(mutex_);
    return state_.pendingDatabaseChanges;
}

std::vector<PendingRecordZoneChange> SyncEngine::pendingRecordZoneChanges() const {
    std::lock_guard lock(mutex_);
    return state_.pendingRecordZoneChanges;
}

void SyncEngine::requestCancellation() {
    std::lock_guard lock(mutex_);
    cancellation_.request_stop();
    // Later operations start afresh; those running keep the stopped token.
    cancellation_ = std::stop_source();
}

// From inside an event this would wait for ever: the operation delivering the event is in the
// count and cannot end until the handler returns. An operation that starts after the request is
// not stopped, but it is counted too and can prolong the wait.
void SyncEngine::cancelOperations() {
    requestCancellation();
    std::unique_lock lock(mutex_);
    operationsEnded_.wait(lock, [this] { return runningOperations_ == 0; });
}

// Must be called without the mutex. Handlers may call the pending-change methods, which lock it,
// and std::mutex cannot be locked twice by one thread.
void SyncEngine::emit(const SyncEvent& event) {
    delegate_.handleEvent(event, *this);
}

void SyncEngine::emitStateUpdate() {
    emit(syncEvent::StateUpdate{serializedState()});
}

bool SyncEngine::checkAccount(std::stop_token stop) {
    const std::optional<std::string> current = service_->currentUserRecordName(stop);
    std::optional<std::string> previous;
    {
        std::lock_guard lock(mutex_);
        // Also covers nobody being signed in both before and now: no event is sent and the result
        // is false.
        if (state_.userRecordName == current) {
            return current.has_value();
        }
        previous = state_.userRecordName;
        state_.userRecordName = current;
        // What was fetched belonged to the other account.
        state_.databaseToken.reset();
        state_.zoneTokens.clear();
    }
    using Type = syncEvent::AccountChange::Type;
    // The two names differ here, so at most one is empty. From none to "a" is signIn, from "a" to
    // none is signOut, and from "a" to "b" is switchAccounts.
    const Type type = !previous ? Type::signIn : !current ? Type::signOut : Type::switchAccounts;
    emit(syncEvent::AccountChange{type, previous, current});
    emitStateUpdate();
    return current.has_value();
}

// Works in two stages: it collects all pages of the database's zone list and reports them as one
// event, then fetches the zones one by one. A CloudError in the first stage leaves this method,
// while fetchZone reports one in the second stage and lets the next zone go on.
void SyncEngine::fetchChanges(const std::vector<CloudZoneID>& zoneScope, std::stop_token stop) {
    Operation operation(*this, std::move(stop));
    if (!checkAccount(operation.token())) {
        return;
    }
    operation.check();
    emit(syncEvent::WillFetchChanges{});

    std::optional<CloudServerChangeToken> token;
    std::vector<CloudZoneID> knownZones;
    {
        std::lock_guard lock(mutex_);
        token = state_.databaseToken;
        for (const auto& [zoneID, zoneToken] : state_.zoneTokens) {
            knownZones.push_back(zoneID);
        }
    }
    syncEvent::FetchedDatabaseChanges databaseChanges;
    bool restarted = false;
    while (true) {
        operation.check();
        CloudDatabase::DatabaseChanges page;
        try {
            page = database_->databaseChanges(token, operation.token());
        } catch (const CloudError& error) {
            // An expired token is dropped once and the listing starts again from the beginning; a
            // second expiry is thrown, which keeps this from looping without end.
            if (error.code() == CloudError::changeTokenExpired && !restarted) {
                restarted = true;
                token.reset();
                continue;
            }
            throw;
        }
        for (const auto& zoneID : page.modifiedZones) {
            // After a restart, zones from earlier pages can be listed again, hence the check for
            // duplicates.
            appendUnique(databaseChanges.modifications, zoneID);
        }
        for (const auto& zoneID : page.deletedZones) {
            appendUnique(databaseChanges.deletions, zoneID);
        }
        token = page.changeToken;
        if (!page.moreComing) {
            break;
        }
    }
    if (!databaseChanges.modifications.empty() || !databaseChanges.deletions.empty()) {
        emit(databaseChanges);
    }
    operation.check();
    {
        std::lock_guard lock(mutex_);
        // Stored only after the event was handled. If the handler throws or the run is cancelled
        // before this, the old token stands and the next fetch asks for the same changes again.
        state_.databaseToken = token;
        for (const auto& zoneID : databaseChanges.deletions) {
            // Without its token, a zone created again under the same ID is read from the start.
            state_.zoneTokens.erase(zoneID);
        }
    }
    emitStateUpdate();

    // Only zones known to exist are fetched: those the database reported and those fetched before.
    std::vector<CloudZoneID> existing = databaseChanges.modifications;
    // Zones with a stored token are asked even if the database did not list them. The database
    // token has already moved on, so a zone whose last fetch stopped midway need not be listed
    // again.
    for (const auto& zoneID : knownZones) {
        appendUnique(existing, zoneID);
    }
    // Deletion wins over the other lists. With A modified, A and B known and B deleted, only A is
    // left, and a scope of just B then fetches nothing.
    std::erase_if(existing, [&](const CloudZoneID& zoneID) {
        return std::find(databaseChanges.deletions.begin(), databaseChanges.deletions.end(), zoneID) !=
               databaseChanges.deletions.end();
    });
    for (const auto& zoneID : existing) {
        if (zoneScope.empty() || std::find(zoneScope.begin(), zoneScope.end(), zoneID) != zoneScope.end()) {
            fetchZone(zoneID, operation.token());
        }
    }
    operation.check();
    emit(syncEvent::DidFetchChanges{});
}

// Delivers and records one page at a time, so an interrupted fetch resumes after the last recorded
// page. A CloudError ends only this zone and travels in the closing event; a cancellation is
// thrown and skips that event.
void SyncEngine::fetchZone(const CloudZoneID& zoneID, std::stop_token stop) {
    std::optional<CloudServerChangeToken> token;
    {
        std::lock_guard lock(mutex_);
        auto it = state_.zoneTokens.find(zoneID);
        if (it != state_.zoneTokens.end()) {
            token = it->second;
        }
    }
    std::optional<CloudError> failure;
    bool restarted = false;
    while (true) {
        throwIfCancelled(stop);
        CloudDatabase::RecordZoneChanges page;
        try {
            page = database_->recordZoneChanges(zoneID, token, stop);
        } catch (const CloudError& error) {
            if (error.code() == CloudError::changeTokenExpired && !restarted) {
                restarted = true;
                token.reset();
                continue;
            }
            failure = error;
            break;
        }
        syncEvent::FetchedRecordZoneChanges changes;
        for (const auto& [recordID, result] : page.modificationResults) {
            if (const auto* record = std::get_if<CloudRecord>(&result)) {
                changes.modifications.push_back(*record);
            }
        }
        changes.deletions = page.deletions;
        if (!changes.modifications.empty() || !changes.deletions.empty()) {
            emit(changes);
        }
        // A stop during the event leaves this page's token unstored. If that happens on page 3,
        // the next fetch starts from page 2's token and delivers page 3 again, so handlers must
        // accept the same changes twice.
        throwIfCancelled(stop);
        {
            std::lock_guard lock(mutex_);
            state_.zoneTokens[zoneID] = page.changeToken;
        }
        emitStateUpdate();
        if (!page.moreComing) {
            break;
        }
        token = page.changeToken;
    }
    emit(syncEvent::DidFetchRecordZoneChanges{zoneID, failure});
}

void SyncEngine::sendChanges(std::stop_token stop) {
    Operation operation(*this, std::move(stop));
    if (!checkAccount(operation.token())) {
        return;
    }
    operation.check();
    emit(syncEvent::WillSendChanges{});
    // Zones go first because a record can be saved only into a zone that exists.
    sendZoneSaves(operation.token());

    // A record whose save failed is not tried again in the same send, even when the delegate queues it again.
    std::set<CloudRecordID> attempted;
    while (true) {
        operation.check();
        std::optional<RecordZoneChangeBatch> batch =
            delegate_.nextRecordZoneChangeBatch(SendChangesContext{}, *this);
        if (!batch) {
            break;
        }
        std::vector<CloudRecord> records;
        for (auto& record : batch->recordsToSave) {
            if (!attempted.contains(record.recordID)) {
                records.push_back(std::move(record));
            }
        }
        // Ends the send when the delegate offers nothing new. If A and B were sent and B failed
        // and was queued again, the next batch holds only B, is filtered down to nothing, and B
        // stays pending for a later send.
        if (records.empty()) {
            break;
        }
        std::vector<PendingRecordZoneChange> sent;
        for (const auto& record : records) {
            attempted.insert(record.recordID);
            sent.push_back(
                PendingRecordZoneChange{PendingRecordZoneChange::Kind::saveRecord, record.recordID});
        }
        // If this throws, the removal below is not reached and the records stay pending for the
        // next send.
        const auto results = database_->saveRecords(records, operation.token());
        // Removes failed records as well as saved ones, and does so before the event. A handler
        // that queues a failed record again would otherwise have its new entry wiped out.
        removePendingRecordZoneChanges(sent);

        syncEvent::SentRecordZoneChanges event;
        for (const auto& result : results) {
            if (const auto* saved = std::get_if<CloudRecord>(&result.result)) {
                event.savedRecords.push_back(*saved);
                continue;
            }
            // A failed result is paired with the record as it was sent, found by ID, so the
            // delegate sees the content that was refused. Without a match, a record holding only
            // the ID stands in.
            auto original = std::find_if(records.begin(), records.end(), [&](const CloudRecord& record) {
                return record.recordID == result.recordID;
            });
            CloudRecord failed =
                original != records.end() ? *original : CloudRecord{{}, result.recordID, {}, {}};
            event.failedRecordSaves.emplace_back(std::move(failed), std::get<CloudError>(result.result));
        }
        emit(event);
        emitStateUpdate();
    }
    // A stop that arrived during the last batch throws here, so DidSendChanges is not sent for a
    // cancelled run.
    operation.check();
    emit(syncEvent::DidSendChanges{});
}

// Tries each zone once, and one zone's CloudError does not hold up the others. Failed zones leave
// the pending list too, so the delegate has to queue them again if they are still wanted. A
// cancellation midway is thrown before the removal, so zones already saved stay pending as well
// and are saved once more next time.
void SyncEngine::sendZoneSaves(std::stop_token stop) {
    const std::vector<PendingDatabaseChange> changes = pendingDatabaseChanges();
    if (changes.empty()) {
        return;
    }
    syncEvent::SentDatabaseChanges event;
    for (const auto& change : changes) {
        throwIfCancelled(stop);
        try {
            database_->saveZone(change.zoneID, stop);
            event.savedZones.push_back(change.zoneID);
        } catch (const CloudError& error) {
            event.failedZoneSaves.emplace_back(change.zoneID, error);
        }
    }
    {
        std::lock_guard lock(mutex_);
        // Removes only what the copy held; a different zone queued while the requests ran is kept.
        std::erase_if(state_.pendingDatabaseChanges, [&](const PendingDatabaseChange& change) {
            return std::find(changes.begin(), changes.end(), change) != changes.end();
        });
    }
    emit(event);
    emitStateUpdate();
}

// Must match decodeState key for key. The three arrays are written even when empty because the
// reader requires them, while the user name and the database token are left out when unset.
Json SyncEngine::serializedState() const {
    std::lock_guard lock(mutex_);
    Json state = Json::object();
    if (state_.userRecordName) {
        state["userRecordName"] = *state_.userRecordName;
    }
    if (state_.databaseToken) {
        state["databaseToken"] = json::encodeData(state_.databaseToken->value);
    }
    // An array of entries, because a zone is identified by two strings and could not serve as a
    // single JSON object key.
    Json zoneTokens = Json::array();
    for (const auto& [zoneID, token] : state_.zoneTokens) {
        Json entry = encodeZone(zoneID);
        entry["token"] = json::encodeData(token.value);
        zoneTokens.push_back(std::move(entry));
    }
    state["zoneTokens"] = std::move(zoneTokens);
    // The kind of change is not written, here or for records: each enum has one value, which
    // decodeState fills in. A second kind would need a key of its own.
    Json zoneSaves = Json::array();
    for (const auto& change : state_.pendingDatabaseChanges) {
        zoneSaves.push_back(encodeZone(change.zoneID));
    }
    state["pendingZoneSaves"] = std::move(zoneSaves);
    Json recordSaves = Json::array();
    for (const auto& change : state_.pendingRecordZoneChanges) {
        Json entry = encodeZone(change.recordID.zoneID);
        entry["recordName"] = change.recordID.recordName;
        recordSaves.push_back(std::move(entry));
    }
    state["pendingRecordSaves"] = std::move(recordSaves);
    return state;
}

// All or nothing: one bad entry discards what was already read, so tokens are not kept without the
// pending changes that belong with them.
SyncEngine::State SyncEngine::decodeState(const std::optional<Json>& serialization) {
    State state;
    if (!serialization) {
        return state;
    }
    try {
        const Json& value = json::expectObject(*serialization, "sync state");
        state.userRecordName = json::optionalField(value, "userRecordName", json::decodeString);
        if (auto token = json::optionalField(value, "databaseToken", json::decodeData)) {
            state.databaseToken = CloudServerChangeToken{std::move(*token)};
        }
        for (const auto& entry : json::expectArray(json::required(value, "zoneTokens"), "zoneTokens")) {
            state.zoneTokens[decodeZone(entry)] =
                CloudServerChangeToken{json::field(entry, "token", json::decodeData)};
        }
        for (const auto& entry :
             json::expectArray(json::required(value, "pendingZoneSaves"), "pendingZoneSaves")) {
            state.pendingDatabaseChanges.push_back(
                {PendingDatabaseChange::Kind::saveZone, decodeZone(entry)});
        }
        for (const auto& entry :
             json::expectArray(json::required(value, "pendingRecordSaves"), "pendingRecordSaves")) {
            state.pendingRecordZoneChanges.push_back(
                {PendingRecordZoneChange::Kind::saveRecord,
                 CloudRecordID{json::field(entry, "recordName", json::decodeString), decodeZone(entry)}});
        }
    } catch (const JsonDecodingError&) {
        // A state this engine cannot read starts over: everything is fetched again and the store queues its
        // pending changes anew.
        return State{};
    }
    return state;
}

} // namespace quillmere
