/*
 * Answers cloud calls from in-memory maps, with mutex_ guarding the server state and a separate
 * mutex in each machine guarding its account. A call enters through a machine's database, which
 * looks up the signed-in account and passes it to the matching server method; that method runs
 * enter for counting, queued actions and queued failures, then locks and answers. Changes to an
 * account's zones and records take increasing serials from its database, and a change token stores
 * the serial a listing reached, so the next listing returns only what came later.
 */
#include "support/FakeCloud.h"

#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/Json.h"

#include <algorithm>

namespace quillmere::testing {

namespace {
using RecordChange = std::tuple<std::uint64_t, std::optional<CloudRecord>, std::string>;
} // namespace

std::shared_ptr<FakeCloud::Machine> FakeCloud::machine(std::optional<std::string> account) {
    return std::make_shared<Machine>(shared_from_this(), std::move(account));
}

// Must be called without mutex_ held, since it locks the mutex itself, twice. The request is
// counted first, so requestCount includes requests that then fail.
void FakeCloud::enter(Request request) {
    std::function<void()> action;
    {
        std::lock_guard lock(mutex_);
        ++requestCounts_[request];
        auto& actions = actions_[request];
        if (!actions.empty()) {
            action = std::move(actions.front());
            actions.pop_front();
        }
    }
    // Runs unlocked so that the action can call back into this class, for example putRecord to
    // create a conflict; with the non-recursive mutex held, that would deadlock.
    if (action) {
        action();
    }
    // Failures are read only after the action has run, so a failure the action queues with
    // failNext can hit this same request.
    std::lock_guard lock(mutex_);
    auto& failures = failures_[request];
    if (!failures.empty()) {
        CloudError error = failures.front();
        failures.pop_front();
        throw error;
    }
}

// The caller holds mutex_. Generations are numbered across all accounts and rise with each token,
// which lets expireChangeTokens cut off the older ones by number alone.
CloudServerChangeToken FakeCloud::issueToken(std::uint64_t serial, std::uint64_t epoch) {
    const Json token{{"generation", ++generation_}, {"serial", serial}, {"epoch", epoch}};
    return CloudServerChangeToken{bytesOf(json::serialize(token))};
}

// Returns nullopt only when no token was given, which callers treat as a listing from serial 0. A
// token that is too old or belongs to another epoch throws instead.
std::optional<FakeCloud::Token> FakeCloud::readToken(const Database& database,
                                                     const std::optional<CloudServerChangeToken>& token,
                                                     std::uint64_t epoch) const {
    if (!token) {
        return std::nullopt;
    }
    const Json value = json::parse(stringOf(token->value));
    Token decoded{value.at("generation").get<std::uint64_t>(), value.at("serial").get<std::uint64_t>(),
                  value.at("epoch").get<std::uint64_t>()};
    // Database tokens carry epoch 0 and zone epochs start at 1, so neither kind passes for the
    // other. A zone deleted and created again gets a new epoch, so tokens from its earlier life
    // expire here.
    if (decoded.generation < database.minimumGeneration || decoded.epoch != epoch) {
        throw CloudError(CloudError::changeTokenExpired);
    }
    return decoded;
}

// The caller holds mutex_. Replaces whatever is stored under the name without comparing tags;
// saveRecords makes that check before calling. The tag passed in is discarded for a new one, and
// the record and its zone log entry share one serial.
std::string FakeCloud::storeLocked(Database& database, CloudRecord record) {
    const CloudZoneID zoneID = record.recordID.zoneID;
    auto [zone, created] = database.zones.try_emplace(zoneID);
    if (created) {
        zone->second.epoch = ++nextEpoch_;
    }
    record.changeTag = "tag-" + std::to_string(++nextTag_);
    const std::uint64_t serial = ++database.serial;
    const std::string name = record.recordID.recordName;
    zone->second.records[name] = StoredRecord{record, serial};
    database.zoneLog.push_back({zoneID, serial, false});
    return *record.changeTag;
}

bool FakeCloud::hasZone(const std::string& account, const CloudZoneID& zoneID) const {
    std::lock_guard lock(mutex_);
    auto database = databases_.find(account);
    return database != databases_.end() && database->second.zones.contains(zoneID);
}

std::optional<CloudRecord> FakeCloud::record(const std::string& account,
                                             const CloudRecordID& recordID) const {
    std::lock_guard lock(mutex_);
    auto database = databases_.find(account);
    if (database == databases_.end()) {
        return std::nullopt;
    }
    auto zone = database->second.zones.find(recordID.zoneID);
    if (zone == database->second.zones.end()) {
        return std::nullopt;
    }
    auto stored = zone->second.records.find(recordID.recordName);
    if (stored == zone->second.records.end()) {
        return std::nullopt;
    }
    return stored->second.record;
}

// Records come back in name order, because the zone keeps them in a map. An unknown account or
// zone gives an empty list, and find is used so that looking does not create a database.
std::vector<CloudRecord> FakeCloud::records(const std::string& account, const CloudZoneID& zoneID) const {
    std::lock_guard lock(mutex_);
    std::vector<CloudRecord> result;
    auto database = databases_.find(account);
    if (database == databases_.end()) {
        return result;
    }
    auto zone = database->second.zones.find(zoneID);
    if (zone == database->second.zones.end()) {
        return result;
    }
    for (const auto& [name, stored] : zone->second.records) {
        result.push_back(stored.record);
    }
    return result;
}

std::string FakeCloud::putRecord(const std::string& account, CloudRecord record) {
    std::lock_guard lock(mutex_);
    return storeLocked(databases_[account], std::move(record));
}

void FakeCloud::deleteRecord(const std::string& account, const CloudRecordID& recordID) {
    std::lock_guard lock(mutex_);
    Database& database = databases_[account];
    auto zone = database.zones.find(recordID.zoneID);
    if (zone == database.zones.end() || zone->second.records.erase(recordID.recordName) == 0) {
        return;
    }
    // Reached only if the record existed, so deleting an absent one uses no serial and leaves no
    // trace in listings. The log entry is not marked deleted because the zone itself remains and
    // has merely changed.
    const std::uint64_t serial = ++database.serial;
    zone->second.deletions.emplace_back(recordID.recordName, serial);
    database.zoneLog.push_back({recordID.zoneID, serial, false});
}

void FakeCloud::deleteZone(const std::string& account, const CloudZoneID& zoneID) {
    std::lock_guard lock(mutex_);
    Database& database = databases_[account];
    if (database.zones.erase(zoneID) == 0) {
        return;
    }
    // The zone's records, deletions and epoch are gone by now; this log entry is what still lets
    // databaseChanges report the deletion.
    database.zoneLog.push_back({zoneID, ++database.serial, true});
}

void FakeCloud::expireChangeTokens(const std::string& account) {
    std::lock_guard lock(mutex_);
    // If 7 tokens have been issued, the minimum becomes 8: tokens 1 to 7 are refused and the next
    // one issued, number 8, is accepted.
    databases_[account].minimumGeneration = generation_ + 1;
}

void FakeCloud::failNext(Request request, CloudError error) {
    std::lock_guard lock(mutex_);
    failures_[request].push_back(std::move(error));
}

void FakeCloud::failNextSave(const std::string& recordName, CloudError error) {
    // Keyed by record name alone, so the failure goes to the first save of that name in any
    // account or zone.
    std::lock_guard lock(mutex_);
    saveFailures_[recordName].push_back(std::move(error));
}

void FakeCloud::beforeNext(Request request, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    actions_[request].push_back(std::move(action));
}

void FakeCloud::setPageSize(std::size_t size) {
    // The size must be at least 1, because a shortened page takes its token from its last change.
    std::lock_guard lock(mutex_);
    pageSize_ = size;
}

int FakeCloud::requestCount(Request request) const {
    std::lock_guard lock(mutex_);
    auto it = requestCounts_.find(request);
    return it == requestCounts_.end() ? 0 : it->second;
}

void FakeCloud::saveZone(const std::string& account, const CloudZoneID& zoneID) {
    enter(Request::saveZone);
    std::lock_guard lock(mutex_);
    Database& database = databases_[account];
    auto [zone, created] = database.zones.try_emplace(zoneID);
    // Saving an existing zone changes nothing: it keeps its epoch, so its tokens stay valid, and
    // it gains no log entry.
    if (created) {
        zone->second.epoch = ++nextEpoch_;
        database.zoneLog.push_back({zoneID, ++database.serial, false});
    }
}

std::vector<CloudDatabase::RecordSaveResult> FakeCloud::saveRecords(const std::string& account,
                                                                    const std::vector<CloudRecord>& records) {
    enter(Request::saveRecords);
    std::lock_guard lock(mutex_);
    Database& database = databases_[account];
    std::vector<CloudDatabase::RecordSaveResult> results;
    for (const auto& record : records) {
        const CloudRecordID& id = record.recordID;
        // An injected failure is used up before any other check and affects this record only; the
        // loop goes on with the rest.
        auto injected = saveFailures_.find(id.recordName);
        if (injected != saveFailures_.end() && !injected->second.empty()) {
            results.push_back({id, injected->second.front()});
            injected->second.pop_front();
            continue;
        }
        auto zone = database.zones.find(id.zoneID);
        if (zone == database.zones.end()) {
            results.push_back({id, CloudError(CloudError::zoneNotFound)});
            continue;
        }
        auto stored = zone->second.records.find(id.recordName);
        // A save without a tag over an existing record also differs and is refused. The error
        // carries the stored record so the caller can merge. If a request repeats a record, the
        // second copy is refused too, since the first save has already changed the tag.
        if (stored != zone->second.records.end() && record.changeTag != stored->second.record.changeTag) {
            results.push_back({id, CloudError(CloudError::serverRecordChanged, stored->second.record)});
            continue;
        }
        // A tag means the caller has seen the record on the server, so its absence is reported
        // rather than creating it anew.
        if (stored == zone->second.records.end() && record.changeTag) {
            results.push_back({id, CloudError(CloudError::unknownItem)});
            continue;
        }
        CloudRecord saved = record;
        saved.changeTag = storeLocked(database, record);
        results.push_back({id, saved});
    }
    return results;
}

CloudDatabase::DatabaseChanges
FakeCloud::databaseChanges(const std::string& account, const std::optional<CloudServerChangeToken>& since) {
    enter(Request::databaseChanges);
    std::lock_guard lock(mutex_);
    Database& database = databases_[account];
    const auto token = readToken(database, since, 0);
    const std::uint64_t from = token ? token->serial : 0;
    CloudDatabase::DatabaseChanges changes;
    std::map<CloudZoneID, bool> deletedSince;
    for (const auto& entry : database.zoneLog) {
        if (entry.serial > from) {
            // Folds the log into one flag per zone that stays true once a deletion is seen, even
            // if later entries recreate the zone.
            deletedSince[entry.zoneID] = deletedSince[entry.zoneID] || entry.deleted;
        }
    }
    for (const auto& [zoneID, deleted] : deletedSince) {
        // A listing from the beginning knows nothing to be deleted.
        if (deleted && token) {
            changes.deletedZones.push_back(zoneID);
        }
        // Checked apart from deletion, so a zone can be in both lists: with a token at serial 4, a
        // zone deleted at 5 and recreated at 6 is reported as deleted and as modified.
        if (database.zones.contains(zoneID)) {
            changes.modifiedZones.push_back(zoneID);
        }
    }
    changes.changeToken = issueToken(database.serial, 0);
    return changes;
}

CloudDatabase::RecordZoneChanges
FakeCloud::recordZoneChanges(const std::string& account, const CloudZoneID& zoneID,
                             const std::optional<CloudServerChangeToken>& since) {
    enter(Request::recordZoneChanges);
    std::lock_guard lock(mutex_);
    Database& database = databases_[account];
    auto zone = database.zones.find(zoneID);
    if (zone == database.zones.end()) {
        throw CloudError(CloudError::zoneNotFound);
    }
    const auto token = readToken(database, since, zone->second.epoch);
    const std::uint64_t from = token ? token->serial : 0;

    std::vector<RecordChange> changes;
    for (const auto& [name, stored] : zone->second.records) {
        if (stored.serial > from) {
            changes.emplace_back(stored.serial, stored.record, name);
        }
    }
    for (const auto& [name, serial] : zone->second.deletions) {
        // A name deleted and then stored again is reported only as a modification. The result
        // keeps modifications and deletions in separate lists, so their relative order would be
        // lost.
        if (serial > from && !zone->second.records.contains(name)) {
            changes.emplace_back(serial, std::nullopt, name);
        }
    }
    // The changes were gathered by name and by kind; paging needs serial order, so that everything
    // left off a page has a higher serial than its token.
    std::sort(changes.begin(), changes.end(),
              [](const RecordChange& a, const RecordChange& b) { return std::get<0>(a) < std::get<0>(b); });

    CloudDatabase::RecordZoneChanges result;
    std::uint64_t reached = database.serial;
    // With page size 2 and changes at serials 3, 5 and 9, the first page holds 3 and 5 and its
    // token says 5; the next call starts after 5 and returns 9. An uncut listing uses the
    // database's serial instead.
    if (changes.size() > pageSize_) {
        changes.resize(pageSize_);
        reached = std::get<0>(changes.back());
        result.moreComing = true;
    }
    for (const auto& [serial, record, name] : changes) {
        if (record) {
            result.modificationResults.emplace_back(record->recordID, *record);
        } else {
            result.deletions.push_back(CloudRecordID{name, zoneID});
        }
    }
    result.changeToken = issueToken(reached, zone->second.epoch);
    return result;
}

// The private database of whichever account the machine has signed in when a call is made.
class FakeCloud::Machine::Database final : public CloudDatabase {
public:
    explicit Database(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

    void saveZone(const CloudZoneID& zoneID, std::stop_token stop) override {
        machine_->cloud_->saveZone(account(stop), zoneID);
    }
    std::vector<RecordSaveResult> saveRecords(const std::vector<CloudRecord>& records,
                                              std::stop_token stop) override {
        return machine_->cloud_->saveRecords(account(stop), records);
    }
    DatabaseChanges databaseChanges(const std::optional<CloudServerChangeToken>& since,
                                    std::stop_token stop) override {
        return machine_->cloud_->databaseChanges(account(stop), since);
    }
    RecordZoneChanges recordZoneChanges(const CloudZoneID& zoneID,
                                        const std::optional<CloudServerChangeToken>& since,
                                        std::stop_token stop) override {
        return machine_->cloud_->recordZoneChanges(account(stop), zoneID, since);
    }

private:
    // Looks up the account on each call, so one handle follows later sign-ins and sign-outs. It
    // runs before the server method, so a signed-out call is not counted and consumes no queued
    // failure, and an action that signs out leaves the current request on the old account.
    std::string account(const std::stop_token& stop) const {
        throwIfCancelled(stop);
        auto account = machine_->currentUserRecordName();
        if (!account) {
            throw CloudError(CloudError::notAuthenticated);
        }
        return *account;
    }

    // Shared ownership keeps the machine, and through it the cloud, alive as long as the handle.
    std::shared_ptr<Machine> machine_;
};

FakeCloud::Machine::Machine(std::shared_ptr<FakeCloud> cloud, std::optional<std::string> account)
    : cloud_(std::move(cloud)), account_(std::move(account)) {}

void FakeCloud::Machine::signIn(std::string account) {
    std::lock_guard lock(mutex_);
    account_ = std::move(account);
}

void FakeCloud::Machine::signOut() {
    std::lock_guard lock(mutex_);
    account_.reset();
}

std::optional<std::string> FakeCloud::Machine::currentUserRecordName(std::stop_token) {
    std::lock_guard lock(mutex_);
    return account_;
}

std::shared_ptr<CloudDatabase> FakeCloud::Machine::privateDatabase() {
    return std::make_shared<Database>(shared_from_this());
}

} // namespace quillmere::testing
