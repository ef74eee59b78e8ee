#pragma once

#include "QuillmereConnections/CloudDatabase.h"
#include "QuillmereCore/Json.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace quillmere {

struct PendingDatabaseChange {
    enum class Kind { saveZone };
    Kind kind = Kind::saveZone;
    CloudZoneID zoneID;
    friend bool operator==(const PendingDatabaseChange&, const PendingDatabaseChange&) = default;
};

struct PendingRecordZoneChange {
    enum class Kind { saveRecord };
    Kind kind = Kind::saveRecord;
    CloudRecordID recordID;
    friend bool operator==(const PendingRecordZoneChange&, const PendingRecordZoneChange&) = default;
};

// What the engine tells its delegate, one event at a time.
namespace syncEvent {
struct StateUpdate {
    Json stateSerialization;
};
struct AccountChange {
    enum class Type { signIn, signOut, switchAccounts };
    Type type;
    std::optional<std::string> previousUserRecordName;
    std::optional<std::string> currentUserRecordName;
};
struct FetchedDatabaseChanges {
    std::vector<CloudZoneID> modifications;
    std::vector<CloudZoneID> deletions;
};
struct FetchedRecordZoneChanges {
    std::vector<CloudRecord> modifications;
    std::vector<CloudRecordID> deletions;
};
struct SentDatabaseChanges {
    std::vector<CloudZoneID> savedZones;
    std::vector<std::pair<CloudZoneID, CloudError>> failedZoneSaves;
};
struct SentRecordZoneChanges {
    std::vector<CloudRecord> savedRecords;
    std::vector<std::pair<CloudRecord, CloudError>> failedRecordSaves;
};
struct WillFetchChanges {};
struct DidFetchRecordZoneChanges {
    CloudZoneID zoneID;
    std::optional<CloudError> error;
};
struct DidFetchChanges {};
struct WillSendChanges {};
struct DidSendChanges {};
} // namespace syncEvent

using SyncEvent =
    std::variant<syncEvent::StateUpdate, syncEvent::AccountChange, syncEvent::FetchedDatabaseChanges,
                 syncEvent::FetchedRecordZoneChanges, syncEvent::SentDatabaseChanges,
                 syncEvent::SentRecordZoneChanges, syncEvent::WillFetchChanges,
                 syncEvent::DidFetchRecordZoneChanges, syncEvent::DidFetchChanges, syncEvent::WillSendChanges,
                 syncEvent::DidSendChanges>;

// Which changes a send may take: all zones, or only the listed ones.
struct SendChangesContext {
    std::optional<std::set<CloudZoneID>> zoneScope;
    bool contains(const CloudRecordID& recordID) const {
        return !zoneScope || zoneScope->contains(recordID.zoneID);
    }
};

// Records to save in one request, built from pending changes and a provider of their current records.
struct RecordZoneChangeBatch {
    std::vector<CloudRecord> recordsToSave;

    // Asks the provider for each change's record; a change without a record is left out.
    static RecordZoneChangeBatch
    make(const std::vector<PendingRecordZoneChange>& changes,
         const std::function<std::optional<CloudRecord>(const CloudRecordID&)>& provider);
};

class SyncEngine;

class SyncEngineDelegate {
public:
    virtual ~SyncEngineDelegate() = default;
    virtual void handleEvent(const SyncEvent& event, SyncEngine& engine) = 0;
    virtual std::optional<RecordZoneChangeBatch> nextRecordZoneChangeBatch(const SendChangesContext& context,
                                                                           SyncEngine& engine) = 0;
};

// Keeps one private database and the local store in step. It remembers which changes are still to be sent
// and how far it has fetched (the state serialization handed back at the next start), notices when the
// signed-in account changes, and reports everything through the delegate's events. It fetches and sends when
// asked to; events are delivered on the thread that asked.
//
// The pending-change operations never call the delegate and take only a short lock of the engine's own, so a
// delegate may call them while holding its own locks.
class SyncEngine {
public:
    SyncEngine(std::shared_ptr<CloudService> service, std::optional<Json> stateSerialization,
               SyncEngineDelegate& delegate);
    SyncEngine(const SyncEngine&) = delete;
    SyncEngine& operator=(const SyncEngine&) = delete;

    void addPendingDatabaseChanges(const std::vector<PendingDatabaseChange>& changes);
    void addPendingRecordZoneChanges(const std::vector<PendingRecordZoneChange>& changes);
    void removePendingRecordZoneChanges(const std::vector<PendingRecordZoneChange>& changes);
    std::vector<PendingDatabaseChange> pendingDatabaseChanges() const;
    std::vector<PendingRecordZoneChange> pendingRecordZoneChanges() const;

    // Fetches database changes and then the record changes of the zones in scope (every zone the database
    // reports when the scope is empty). Throws CloudError or CancellationError.
    void fetchChanges(const std::vector<CloudZoneID>& zoneScope = {}, std::stop_token stop = {});
    // Sends the pending zone saves, then batches of records from the delegate until none is left.
    void sendChanges(std::stop_token stop = {});

    // Makes running operations end with CancellationError at their next step, without waiting.
    void requestCancellation();
    // The same, then waits until they have ended. Never call it from inside an event.
    void cancelOperations();

    std::shared_ptr<CloudDatabase> database() const { return database_; }

private:
    struct State {
        std::optional<std::string> userRecordName;
        std::optional<CloudServerChangeToken> databaseToken;
        std::map<CloudZoneID, CloudServerChangeToken> zoneTokens;
        std::vector<PendingDatabaseChange> pendingDatabaseChanges;
        std::vector<PendingRecordZoneChange> pendingRecordZoneChanges;
    };

    class Operation;

    // False when no account is signed in.
    bool checkAccount(std::stop_token stop);
    void fetchZone(const CloudZoneID& zoneID, std::stop_token stop);
    void sendZoneSaves(std::stop_token stop);
    void emit(const SyncEvent& event);
    void emitStateUpdate();
    Json serializedState() const;
    static State decodeState(const std::optional<Json>& serialization);

    const std::shared_ptr<CloudService> service_;
    const std::shared_ptr<CloudDatabase> database_;
    SyncEngineDelegate& delegate_;

    mutable std::mutex mutex_;
    std::condition_variable operationsEnded_;
    State state_;
    std::stop_source cancellation_;
    int runningOperations_ = 0;
};

} // namespace quillmere
