#pragma once

#include "QuillmereConnections/CloudDatabase.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace quillmere::testing {

// A cloud server in memory: one private database per account, zones of records with change tags that
// refuse saves based on a stale version, and sequential change tokens for database and zone change listings.
// Several machines (each a CloudService with its own signed-in account) share one server, so several
// stores can play several computers. Tests can expire tokens, delete zones, write records as another client
// would, make requests fail and run code while a request is answered.
class FakeCloud : public std::enable_shared_from_this<FakeCloud> {
public:
    enum class Request { saveZone, saveRecords, databaseChanges, recordZoneChanges };

    class Machine;

    static std::shared_ptr<FakeCloud> make() { return std::shared_ptr<FakeCloud>(new FakeCloud()); }

    // A computer signed in to `account` (or to none).
    std::shared_ptr<Machine> machine(std::optional<std::string> account = std::nullopt);

    // Server-side views and changes, as another client or the user's account settings would make them.
    bool hasZone(const std::string& account, const CloudZoneID& zoneID) const;
    std::optional<CloudRecord> record(const std::string& account, const CloudRecordID& recordID) const;
    std::vector<CloudRecord> records(const std::string& account, const CloudZoneID& zoneID) const;
    // Stores the record as it is (creating the zone if needed) with a new change tag; returns that tag.
    std::string putRecord(const std::string& account, CloudRecord record);
    void deleteRecord(const std::string& account, const CloudRecordID& recordID);
    void deleteZone(const std::string& account, const CloudZoneID& zoneID);
    // Every change token handed out so far for the account's database is expired.
    void expireChangeTokens(const std::string& account);

    // The next request of this kind fails with `error` (queued, first in first out).
    void failNext(Request request, CloudError error);
    // The next save of this record fails with `error` while the other records of the request are saved.
    void failNextSave(const std::string& recordName, CloudError error);
    // Runs once when the next request of this kind arrives, before it is answered.
    void beforeNext(Request request, std::function<void()> action);
    // Records per zone change listing; more come in later pages.
    void setPageSize(std::size_t size);
    int requestCount(Request request) const;

    // The server side of the database calls, for one account.
    void saveZone(const std::string& account, const CloudZoneID& zoneID);
    std::vector<CloudDatabase::RecordSaveResult> saveRecords(const std::string& account,
                                                             const std::vector<CloudRecord>& records);
    CloudDatabase::DatabaseChanges databaseChanges(const std::string& account,
                                                   const std::optional<CloudServerChangeToken>& since);
    CloudDatabase::RecordZoneChanges recordZoneChanges(const std::string& account, const CloudZoneID& zoneID,
                                                       const std::optional<CloudServerChangeToken>& since);

private:
    FakeCloud() = default;

    struct StoredRecord {
        CloudRecord record;
        std::uint64_t serial = 0;
    };
    struct Zone {
        std::uint64_t epoch = 0;
        std::map<std::string, StoredRecord> records;
        std::vector<std::pair<std::string, std::uint64_t>> deletions;
    };
    struct ZoneLogEntry {
        CloudZoneID zoneID;
        std::uint64_t serial;
        bool deleted;
    };
    struct Database {
        std::map<CloudZoneID, Zone> zones;
        std::uint64_t serial = 0;
        std::vector<ZoneLogEntry> zoneLog;
        std::uint64_t minimumGeneration = 0;
    };
    struct Token {
        std::uint64_t generation;
        std::uint64_t serial;
        std::uint64_t epoch;
    };

    void enter(Request request);
    CloudServerChangeToken issueToken(std::uint64_t serial, std::uint64_t epoch);
    std::optional<Token> readToken(const Database& database,
                                   const std::optional<CloudServerChangeToken>& token,
                                   std::uint64_t epoch) const;
    std::string storeLocked(Database& database, CloudRecord record);

    mutable std::mutex mutex_;
    std::map<std::string, Database> databases_;
    std::map<Request, std::deque<CloudError>> failures_;
    std::map<std::string, std::deque<CloudError>> saveFailures_;
    std::map<Request, std::deque<std::function<void()>>> actions_;
    std::map<Request, int> requestCounts_;
    std::size_t pageSize_ = 1000;
    std::uint64_t nextTag_ = 0;
    std::uint64_t generation_ = 0;
    std::uint64_t nextEpoch_ = 0;
};

// One computer: its signed-in account and that account's private database.
class FakeCloud::Machine final : public CloudService, public std::enable_shared_from_this<Machine> {
public:
    Machine(std::shared_ptr<FakeCloud> cloud, std::optional<std::string> account);

    void signIn(std::string account);
    void signOut();

    std::optional<std::string> currentUserRecordName(std::stop_token stop = {}) override;
    std::shared_ptr<CloudDatabase> privateDatabase() override;

private:
    class Database;

    std::shared_ptr<FakeCloud> cloud_;
    mutable std::mutex mutex_;
    std::optional<std::string> account_;
};

} // namespace quillmere::testing
