/*
 * Runs synchronisation between the stored profiles and the cloud zone. The engine reports through
 * handleEvent and asks for uploads through nextRecordZoneChangeBatch, both of which work under the
 * change lock. Handlers that alter profiles edit a copy of data_, persist it and then queue
 * uploads from its pending set. A manual sync fetches, sends and then reads the zone directly as a
 * check. A failed merge or write sets persistenceFailed_, which blocks later events, uploads and
 * syncs, whereas a cloud error leaves a message and a retry status. Where both locks are needed,
 * the change lock comes first.
 */
#include "QuillmereConnections/ConnectionStore.h"
#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/DurableFile.h"

#include <system_error>
#include <type_traits>

namespace quillmere {

namespace {

// Joins the lambdas into one callable with an overload for each event type. There is no catch-all,
// so an event type added to the variant needs a handler here before std::visit compiles.
template <typename... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

// Only a missing file means that the account has no copy. Other read errors and malformed content
// are thrown; treating them as "no copy" would start the account with other content, which could
// later overwrite its file.
std::optional<StoreData> readAccountCopy(const std::filesystem::path& path) {
    std::string contents;
    try {
        contents = readFile(path);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) {
            return std::nullopt;
        }
        throw;
    }
    return storeDataFromJson(json::parse(contents));
}

} // namespace

void ConnectionStore::startSync(bool enabled) {
    std::optional<Json> syncState;
    {
        std::lock_guard lock(stateMutex_);
        if (!enabled || engine_) {
            return;
        }
        syncState = data_.syncState;
    }
    if (!cloud_) {
        logger_.warning("CloudKit entitlement unavailable; using local connection settings");
        setStatus(syncStatusText::unavailableInBuild);
        return;
    }
    // Built with no lock held, so another call may install its engine first; the check below then
    // drops this one.
    auto engine = std::make_shared<SyncEngine>(cloud_, std::move(syncState), *this);

    ChangeLock change(changeMutex_);
    {
        std::lock_guard lock(stateMutex_);
        if (engine_) {
            return;
        }
        engine_ = engine;
    }
    // The record uploads need the zone to exist, so its creation is queued with them. The pending
    // set comes from the file, so edits left over from an earlier run are queued again here.
    engine->addPendingDatabaseChanges({{PendingDatabaseChange::Kind::saveZone, connectionsZone}});
    queueUploadsLocked(change);
    logger_.info("Connection sync engine started");
    setStatus(syncStatusText::waitingForCloud);
}

void ConnectionStore::stopSync() {
    std::shared_ptr<SyncEngine> engine;
    {
        ChangeLock change(changeMutex_);
        std::lock_guard lock(stateMutex_);
        engine = std::move(engine_);
        engine_.reset();
    }
    if (engine) {
        // Called after both locks are released: the engine's callbacks take the change lock, so
        // waiting for them while holding it could deadlock. An event arriving now finds engine_
        // empty and is dropped by handleEvent.
        engine->cancelOperations();
    }
}

// Call this after persistLocked, so that the queue follows the saved pending set. Engine and ids
// are copied out under the state lock and the engine is called once it is released. With pending
// {a, b} two saves are queued; a tombstone is queued as a save too, because a deletion travels as
// a record with its flag set.
void ConnectionStore::queueUploadsLocked(const ChangeLock&) {
    std::shared_ptr<SyncEngine> engine;
    std::vector<PendingRecordZoneChange> changes;
    {
        std::lock_guard lock(stateMutex_);
        if (!engine_ || persistenceFailed_) {
            return;
        }
        engine = engine_;
        for (const auto& id : data_.pending) {
            changes.push_back(
                {PendingRecordZoneChange::Kind::saveRecord, CloudRecordID{id, connectionsZone}});
        }
    }
    engine->addPendingRecordZoneChanges(changes);
}

void ConnectionStore::syncNow(std::stop_token stop) {
    std::shared_ptr<SyncEngine> engine;
    std::size_t pendingCount = 0;
    {
        std::lock_guard lock(stateMutex_);
        // syncingManually_ makes an overlapping call return at once instead of starting a second
        // sync.
        if (!engine_ || persistenceFailed_ || syncingManually_) {
            return;
        }
        syncingManually_ = true;
        engine = engine_;
        pendingCount = data_.pending.size();
    }
    logger_.debug("Connection sync started pending=" + std::to_string(pendingCount));
    setSyncError(std::nullopt);
    setStatus(syncStatusText::syncing);

    try {
        // Fetching first lets merge settle conflicts and refresh the server fields before the
        // uploads are built from them.
        engine->fetchChanges({connectionsZone}, stop);
        engine->sendChanges(stop);
        bool verify = false;
        {
            std::lock_guard lock(stateMutex_);
            // An event handled during the fetch or send may have stopped synchronisation; the
            // status it set must then stay.
            if (!persistenceFailed_) {
                if (!data_.accountID) {
                    status_ = syncStatusText::signInRequired;
                } else {
                    verify = true;
                }
            }
        }
        if (verify) {
            verifyZoneChanges(engine, stop);
            updateStatusAfterSync();
        }
    } catch (const std::exception& error) {
        logger_.error("Connection sync failed", error);
        // This lock ends with the catch block, which matters because the same non-recursive mutex
        // is locked again below.
        std::lock_guard lock(stateMutex_);
        syncError_ = error.what();
        status_ = persistenceFailed_ ? syncStatusText::needsAttention : syncStatusText::willRetry;
    }
    std::lock_guard lock(stateMutex_);
    syncingManually_ = false;
}

// The status at the end of a fetch, a send or a manual sync: a recorded error keeps the line it set.
void ConnectionStore::updateStatusAfterSync() {
    std::lock_guard lock(stateMutex_);
    if (syncError_) {
        return;
    }
    status_ = data_.pending.empty() ? syncStatusText::upToDate : syncStatusText::waitingToUpload;
}

void ConnectionStore::handleEvent(const SyncEvent& event, SyncEngine& engine) {
    ChangeLock change(changeMutex_);
    {
        std::lock_guard lock(stateMutex_);
        // Late events from an engine that was stopped or replaced are dropped. After a failure the
        // events that follow are dropped as well: saving a newer sync state then would move past
        // records that were not stored.
        if (engine_.get() != &engine || persistenceFailed_) {
            return;
        }
    }
    try {
        handleEventLocked(event, engine, change);
    } catch (const std::exception& error) {
        failureStopLocked(error, engine, change);
    }
}

void ConnectionStore::handleEventLocked(const SyncEvent& event, SyncEngine& engine,
                                        const ChangeLock& change) {
    std::visit(Overloaded{
                   [&](const syncEvent::StateUpdate& update) {
                       StoreData updated = data_;
                       updated.syncState = update.stateSerialization;
                       persistLocked(updated, change);
                   },
                   [&](const syncEvent::AccountChange& accountChange) {
                       switch (accountChange.type) {
                       case syncEvent::AccountChange::Type::signIn:
                       case syncEvent::AccountChange::Type::switchAccounts:
                           switchAccountLocked(accountChange.currentUserRecordName, change);
                           break;
                       case syncEvent::AccountChange::Type::signOut:
                           switchAccountLocked(std::nullopt, change);
                           break;
                       }
                   },
                   [&](const syncEvent::FetchedDatabaseChanges& changes) {
                       for (const auto& zoneID : changes.deletions) {
                           if (zoneID == connectionsZone) {
                               resetZoneLocked(engine, change);
                           }
                       }
                   },
                   [&](const syncEvent::FetchedRecordZoneChanges& changes) {
                       // The batch is merged into one copy and written once. A malformed record
                       // throws before the write, so nothing of the batch is kept.
                       StoreData updated = data_;
                       for (const auto& record : changes.modifications) {
                           merge(record, updated);
                       }
                       for (const auto& recordID : changes.deletions) {
                           // The id leaves both collections, so no upload is queued for a record
                           // that is gone.
                           updated.records.erase(recordID.recordName);
                           updated.pending.erase(recordID.recordName);
                       }
                       persistLocked(updated, change);
                       // Where the local version won, merge marked it pending, so it has to be
                       // queued.
                       queueUploadsLocked(change);
                   },
                   [&](const syncEvent::SentDatabaseChanges& sent) {
                       // Only the first failure is shown. The stored content is untouched and
                       // persistenceFailed_ stays false, so synchronisation goes on.
                       if (sent.failedZoneSaves.empty()) {
                           return;
                       }
                       const CloudError& error = sent.failedZoneSaves.front().second;
                       logger_.error("CloudKit record/zone update failed", error);
                       std::lock_guard lock(stateMutex_);
                       syncError_ = error.what();
                       status_ = syncStatusText::willRetry;
                   },
                   [&](const syncEvent::SentRecordZoneChanges& sent) {
                       applySentRecordsLocked(sent, engine, change);
                   },
                   [&](const syncEvent::WillFetchChanges&) { setStatus(syncStatusText::syncing); },
                   [&](const syncEvent::WillSendChanges&) { setStatus(syncStatusText::syncing); },
                   [&](const syncEvent::DidFetchChanges&) { updateStatusAfterSync(); },
                   [&](const syncEvent::DidSendChanges&) { updateStatusAfterSync(); },
                   [&](const syncEvent::DidFetchRecordZoneChanges& fetched) {
                       if (!fetched.error) {
                           return;
                       }
                       logger_.error("CloudKit zone fetch failed", *fetched.error);
                       std::lock_guard lock(stateMutex_);
                       syncError_ = fetched.error->what();
                       status_ = syncStatusText::willRetry;
                   },
               },
               event);
}

// The server's zone is gone: what the server confirmed goes with it, unconfirmed local changes stay and are
// uploaded into a new zone.
void ConnectionStore::resetZoneLocked(SyncEngine& engine, const ChangeLock& change) {
    StoreData updated = data_;
    // The token belongs to the lost zone's history; without it the next verification reads from
    // the start.
    updated.verificationToken.reset();
    // With records {a, b} and pending {b}, a is dropped while b stays and is queued again.
    std::erase_if(updated.records, [&](const auto& entry) { return !updated.pending.contains(entry.first); });
    for (auto& [id, record] : updated.records) {
        // These fields describe a record in the lost zone, so the upload has to create a new one.
        record.serverFields.reset();
    }
    persistLocked(updated, change);
    engine.addPendingDatabaseChanges({{PendingDatabaseChange::Kind::saveZone, connectionsZone}});
    queueUploadsLocked(change);
}

void ConnectionStore::applySentRecordsLocked(const syncEvent::SentRecordZoneChanges& sent, SyncEngine& engine,
                                             const ChangeLock& change) {
    StoreData updated = data_;
    for (const auto& saved : sent.savedRecords) {
        const std::string& name = saved.recordID.recordName;
        auto local = updated.records.find(name);
        if (local == updated.records.end()) {
            continue;
        }
        // Updated even when the record stays pending, so that the next upload builds on the
        // version just saved.
        local->second.serverFields = saved.encodeSystemFields();
        // A change made while the upload was under way has a newer changeID and stays pending.
        const auto* changeID = saved.field<std::string>("changeID");
        // If version "x" is uploaded and the user saves "y" meanwhile, the event carries "x", the
        // ids differ and "y" is still uploaded.
        if (changeID != nullptr && *changeID == local->second.changeID) {
            updated.pending.erase(name);
        }
    }
    for (const auto& [record, error] : sent.failedRecordSaves) {
        const std::string& name = record.recordID.recordName;
        // A failed save is pending again, unless the merge below lets the server's version win.
        updated.pending.insert(name);
        switch (error.code()) {
        case CloudError::unknownItem:
        case CloudError::zoneNotFound:
            if (auto local = updated.records.find(name); local != updated.records.end()) {
                // The server has no such record or zone, so the old fields must go for the next
                // upload to create the record afresh.
                local->second.serverFields.reset();
            }
            engine.addPendingDatabaseChanges({{PendingDatabaseChange::Kind::saveZone, connectionsZone}});
            break;
        case CloudError::serverRecordChanged:
            if (error.serverRecord()) {
                // The server holds another version. If the local one wins, merge takes over the
                // server's fields and it is uploaded again; otherwise the server's version
                // replaces it and the pending mark goes.
                merge(*error.serverRecord(), updated);
            }
            break;
        default:
            logger_.error("CloudKit record/zone update failed", error);
            setSyncError(error.what());
            break;
        }
    }
    persistLocked(updated, change);
    queueUploadsLocked(change);
}

// Chooses the content for the new account state. An account with a saved copy gets that copy.
// Without one, going from no account to A keeps the current profiles, while going from A to B
// starts empty, so A's profiles do not reach B. Signing out also leaves an empty store.
void ConnectionStore::switchAccountLocked(const std::optional<std::string>& accountID,
                                          const ChangeLock& change) {
    const std::optional<std::string> current = data_.accountID;
    if (current == accountID) {
        return;
    }
    if (current) {
        // Written before anything is replaced: if it throws, the current content stays and
        // handleEvent stops synchronisation.
        writer_(accountDataURL(*current), json::serialize(toJson(data_)));
    }
    StoreData content;
    std::optional<StoreData> copy;
    if (accountID) {
        copy = readAccountCopy(accountDataURL(*accountID));
    }
    if (copy) {
        content = std::move(*copy);
    } else if (accountID && !current) {
        // Profiles saved before any account signed in go to the account that signs in.
        content = data_;
    }
    content.accountID = accountID;
    // Sync state and token record how far an earlier session had read; cleared, they make the next
    // reads start from the beginning.
    content.syncState.reset();
    content.verificationToken.reset();
    persistLocked(content, change);

    std::shared_ptr<SyncEngine> engine;
    {
        std::lock_guard lock(stateMutex_);
        engine = engine_;
    }
    if (engine) {
        // The queued uploads name records of the previous content and must go before those of the
        // new account are queued.
        engine->removePendingRecordZoneChanges(engine->pendingRecordZoneChanges());
        if (accountID) {
            engine->addPendingDatabaseChanges({{PendingDatabaseChange::Kind::saveZone, connectionsZone}});
            queueUploadsLocked(change);
        }
    }
    setStatus(accountID ? syncStatusText::syncing : syncStatusText::signInRequired);
}

void ConnectionStore::failureStopLocked(const std::exception& error, SyncEngine& engine, const ChangeLock&) {
    logger_.error("Connection sync event failed; stopping to preserve saved state", error);
    {
        std::lock_guard lock(stateMutex_);
        persistenceFailed_ = true;
        syncError_ = error.what();
        status_ = syncStatusText::needsAttention;
    }
    // This runs inside the engine's own callback with the change lock held, so it only requests
    // cancellation; waiting for the engine to finish could block on itself.
    engine.requestCancellation();
}

std::optional<RecordZoneChangeBatch>
ConnectionStore::nextRecordZoneChangeBatch(const SendChangesContext& context, SyncEngine& engine) {
    // Held while the whole batch is built, so its records come from one state of the store. The
    // callback uses recordLocked because record() would lock the same mutex again.
    ChangeLock change(changeMutex_);
    if (persistenceFailed()) {
        return std::nullopt;
    }
    std::vector<PendingRecordZoneChange> changes = engine.pendingRecordZoneChanges();
    std::erase_if(
        changes, [&](const PendingRecordZoneChange& pending) { return !context.contains(pending.recordID); });
    return RecordZoneChangeBatch::make(
        changes, [&](const CloudRecordID& recordID) { return recordLocked(recordID, change); });
}

// Works page by page, storing each before asking for the next. A failed request is thrown and
// leaves synchronisation enabled, while a failed merge or write stops it.
void ConnectionStore::verifyZoneChanges(const std::shared_ptr<SyncEngine>& engine, std::stop_token stop) {
    std::optional<std::string> account;
    std::optional<CloudServerChangeToken> token;
    {
        std::lock_guard lock(stateMutex_);
        account = data_.accountID;
        if (data_.verificationToken) {
            token = unarchiveChangeToken(*data_.verificationToken);
        }
    }
    bool restarted = false;
    while (true) {
        CloudDatabase::RecordZoneChanges page;
        try {
            page = engine->database()->recordZoneChanges(connectionsZone, token, stop);
        } catch (const CloudError& error) {
            if (error.code() == CloudError::changeTokenExpired && !restarted) {
                // An expired token is dropped once and the zone is read from the start. A second
                // expiry is thrown, so the loop cannot restart forever.
                restarted = true;
                token.reset();
                continue;
            }
            throw;
        }

        // The request ran without a lock, so the engine or account may have changed meanwhile.
        // Merging the page then could put one account's records into another's content.
        ChangeLock change(changeMutex_);
        {
            std::lock_guard lock(stateMutex_);
            if (engine_ != engine || data_.accountID != account || persistenceFailed_) {
                throw CancellationError();
            }
        }
        std::vector<CloudRecord> records;
        const CloudError* failedResult = nullptr;
        for (const auto& [recordID, result] : page.modificationResults) {
            if (const auto* record = std::get_if<CloudRecord>(&result)) {
                records.push_back(*record);
            } else if (failedResult == nullptr) {
                failedResult = &std::get<CloudError>(result);
            }
        }
        // One failed record rejects the whole page, because saving the page's token would move
        // past a record that was not merged.
        if (failedResult != nullptr) {
            if (failedResult->code() == CloudError::changeTokenExpired && !restarted) {
                restarted = true;
                token.reset();
                continue;
            }
            throw *failedResult;
        }
        try {
            StoreData updated = data_;
            for (const auto& record : records) {
                merge(record, updated);
            }
            for (const auto& recordID : page.deletions) {
                updated.records.erase(recordID.recordName);
                updated.pending.erase(recordID.recordName);
            }
            // Saved in the same write as the records it covers: a run that ends after page 2 of 3
            // continues with page 3 next time.
            updated.verificationToken = archiveChangeToken(page.changeToken);
            persistLocked(updated, change);
        } catch (const std::exception&) {
            {
                std::lock_guard lock(stateMutex_);
                persistenceFailed_ = true;
                status_ = syncStatusText::needsAttention;
            }
            // syncError_ is left to syncNow, which catches the rethrown error and, seeing
            // persistenceFailed_, keeps the needs-attention status.
            engine->requestCancellation();
            throw;
        }
        // Done for each page, since merge may have marked local winners as pending.
        queueUploadsLocked(change);
        if (!page.moreComing) {
            return;
        }
        token = page.changeToken;
    }
}

} // namespace quillmere
