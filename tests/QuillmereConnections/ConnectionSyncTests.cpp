/*
 * Checks how ConnectionStore keeps saved connections in step between computers that share one
 * FakeCloud. A save or deletion marks the profile as pending; syncNow then exchanges changes with
 * the cloud, while engine()->sendChanges() uploads without fetching, which lets a test provoke
 * version conflicts. Every computer runs on a ManualClock, so a test decides which edit is later
 * and therefore which version should win. Failures and interleavings are set up beforehand with
 * failNext, failNextSave and beforeNext, and take effect during the next matching request. Results
 * are read from the store's memory, its file and the cloud, because these have to agree after
 * success and after failure.
 */
#include "QuillmereConnections/ConnectionStore.h"
#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/DurableFile.h"
#include "support/FakeCloud.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <system_error>
#include <thread>

namespace quillmere {
namespace {

using testing::FakeCloud;
using testing::TemporaryDirectory;
using Request = FakeCloud::Request;

// Lookups, zone deletions and hand-built records use the store's own zone, so the tests address
// the same records that the store uploads.
const CloudZoneID zone = ConnectionStore::connectionsZone;

// Each call draws a new id and a new credential id, so two profiles with the same name are still
// separate records. To get two versions of one profile, copy the returned value and edit the copy.
ConnectionProfile makeProfile(std::string name, std::string host = "files.example.com") {
    return ConnectionProfile::make(UUID::random(), std::move(name), std::move(host), std::nullopt, "alice",
                                   ConnectionProtocol::sftp, AuthenticationMethod::password, UUID::random(),
                                   ".", 4);
}

// One computer: its own data folder, clock and signed-in account, sharing the cloud with the others.
struct Computer {
    // The default start is the same for every computer, so edits on two of them carry equal times
    // until a test moves a clock.
    Computer(const std::shared_ptr<FakeCloud>& cloud, std::optional<std::string> account,
             Date start = Date{7e8})
        : machine(cloud->machine(std::move(account))), clock(std::make_shared<ManualClock>(start)) {
        // Runs in the body because it needs folder, clock and machine, which are all initialised
        // by then.
        open();
    }

    // Can be called again to act as a restart: the new store reads the same file and uses the same
    // clock and machine, but starts without the old store's memory.
    void open() {
        // The old store has to be gone before the new one opens its file. Assignment alone would
        // build the new store while the old one still existed.
        store.reset();
        store = std::make_unique<ConnectionStore>(
            ConnectionStore::fileIn(folder.path()), clock,
            [this](const auto& path, std::string_view contents) {
                // The flag is read at each write through the captured this, so a test can switch
                // failures on and off without reopening. A Computer must therefore stay at its
                // address while its store is in use.
                if (failWrites) {
                    throw std::system_error(EIO, std::generic_category(), "write");
                }
                writeFileAtomically(path, contents);
            },
            AppLogger("connections"), machine);
        // The engine exists as soon as a Computer is built, so tests can call engine() without
        // starting sync themselves.
        store->startSync(true);
    }

    // Gives nullopt for an unknown profile. A deleted profile still gives a record, with its
    // deleted flag set, so callers that mean "gone from the list" check viewState() instead.
    std::optional<ProfileRecord> record(const ConnectionProfile& profile) const {
        // The local copy owns the map that the iterator below points into.
        auto data = store->data();
        auto it = data.records.find(profile.id.uuidString());
        if (it == data.records.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    // Reads from disk and not from the store's memory, so a test can compare the two.
    std::string fileContents() const { return readFile(store->url()); }

    // Members are destroyed in reverse order. The folder comes first and the store last, so the
    // store goes away while its file, clock, machine and failWrites flag still exist.
    TemporaryDirectory folder;
    std::shared_ptr<FakeCloud::Machine> machine;
    std::shared_ptr<ManualClock> clock;
    bool failWrites = false;
    std::unique_ptr<ConnectionStore> store;
};

class ConnectionSyncTest : public ::testing::Test {
protected:
    // GoogleTest builds the fixture anew for each test. All computers of a test have to be given
    // this pointer, or they would not see each other's records.
    std::shared_ptr<FakeCloud> cloud = FakeCloud::make();

    // Looks in alice's account. A record that is not there fails the test but does not stop it:
    // the caller gets an empty record, whose fields are null pointers, so check a field before
    // dereferencing it.
    CloudRecord serverRecord(const ConnectionProfile& profile) {
        auto record = cloud->record("alice", CloudRecordID{profile.id.uuidString(), zone});
        EXPECT_TRUE(record);
        return record.value_or(CloudRecord{});
    }
};

TEST_F(ConnectionSyncTest, ShippedBuildReportsSyncUnavailableAndKeepsWorkingLocally) {
    TemporaryDirectory folder;
    // No cloud machine is passed here, unlike in Computer, and the store then has no engine even
    // after startSync(true).
    ConnectionStore store(ConnectionStore::fileIn(folder.path()));
    store.startSync(true);
    EXPECT_EQ(store.status(), "iCloud sync unavailable in this build");
    EXPECT_EQ(store.engine(), nullptr);

    const ConnectionProfile profile = makeProfile("Local");
    store.save(profile);
    store.syncNow();
    store.deleteProfile(profile.id);
    EXPECT_EQ(store.status(), "iCloud sync unavailable in this build");
    EXPECT_FALSE(store.syncError());
    // A deletion leaves a tombstone in place of the record; if the entry were erased, at() would
    // throw here.
    EXPECT_TRUE(store.data().records.at(profile.id.uuidString()).deleted);
}

TEST_F(ConnectionSyncTest, StartingTwiceOrDisabledCreatesNoSecondEngine) {
    Computer mac(cloud, "alice");
    auto engine = mac.store->engine();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(mac.store->status(), "Waiting for iCloud");
    // The Computer already started sync when it opened, so this is the second call and must keep
    // the same engine.
    mac.store->startSync(true);
    EXPECT_EQ(mac.store->engine(), engine);

    // The running engine is stopped first, so that a null engine afterwards also shows that
    // startSync(false) created none.
    mac.store->stopSync();
    mac.store->startSync(false);
    EXPECT_EQ(mac.store->engine(), nullptr);
}

TEST_F(ConnectionSyncTest, TwoComputersConvergeOnSavesAndDeletions) {
    Computer first(cloud, "alice");
    Computer second(cloud, "alice");
    const ConnectionProfile profile = makeProfile("Shared");
    first.store->save(profile);
    first.store->syncNow();
    // syncNow has finished its work when it returns, so the result is checked without waiting.
    EXPECT_EQ(first.store->status(), "Connections are up to date");
    EXPECT_FALSE(first.store->syncError());
    EXPECT_TRUE(first.store->data().pending.empty());
    // serverFields is filled once the server has accepted the record. Later uploads start from it.
    EXPECT_TRUE(first.record(profile)->serverFields);

    second.store->syncNow();
    ASSERT_EQ(second.store->viewState().profiles.size(), 1u);
    EXPECT_EQ(second.store->viewState().profiles[0], profile);
    // A fetched version keeps the changeID of the computer that made it. With the pending set also
    // empty, the second computer does not send the same version back.
    EXPECT_EQ(second.record(profile)->changeID, first.record(profile)->changeID);
    EXPECT_TRUE(second.store->data().pending.empty());

    // The save was made at 7e8, so the deletion is stamped 7e8 + 10 and wins as the later change.
    // With equal times the larger changeID would decide, and the test would depend on chance.
    second.clock->advance(std::chrono::seconds(10));
    second.store->deleteProfile(profile.id);
    second.store->syncNow();
    // A deletion travels as an ordinary record with deleted set to 1. Other computers learn of it
    // by merging that record, so it has to stay on the server.
    const CloudRecord tombstone = serverRecord(profile);
    ASSERT_NE(tombstone.field<std::int64_t>("deleted"), nullptr);
    EXPECT_EQ(*tombstone.field<std::int64_t>("deleted"), 1);

    first.store->syncNow();
    EXPECT_TRUE(first.store->viewState().profiles.empty());
    EXPECT_TRUE(first.record(profile)->deleted);
    // The tombstone still counts as a reference to its credential, so the id remains in the set
    // after the profile has left the list.
    EXPECT_EQ(first.store->referencedCredentialIDs(), std::set<UUID>{profile.credentialID});
}

TEST_F(ConnectionSyncTest, ConcurrentEditsResolveToTheSameVersionEverywhere) {
    Computer first(cloud, "alice");
    Computer second(cloud, "alice");
    const ConnectionProfile profile = makeProfile("Original");
    first.store->save(profile);
    first.store->syncNow();
    second.store->syncNow();

    for (const bool sameInstant : {false, true}) {
        SCOPED_TRACE(sameInstant ? "equal modifiedAt" : "later modifiedAt");
        // Starts from the first clock's present time so that both edits beat the version already
        // held. In the first pass the edits are at 7e8 + 100 and 7e8 + 105; in the second both are
        // at 7e8 + 200.
        const Date when = first.clock->now().addingSeconds(100);
        first.clock->setNow(when);
        second.clock->setNow(sameInstant ? when : when.addingSeconds(5));
        ConnectionProfile a = profile;
        a.name = "Edited on first";
        ConnectionProfile b = profile;
        b.name = "Edited on second";
        first.store->save(a);
        second.store->save(b);
        ASSERT_EQ(first.record(a)->modifiedAt == second.record(b)->modifiedAt, sameInstant);

        // With equal times the larger changeID wins. The ids come into being with the saves and
        // the loser's is replaced by the sync, so the expectation has to be worked out between the
        // two.
        const std::string expectedName =
            !sameInstant || second.record(b)->changeID > first.record(a)->changeID ? "Edited on second"
                                                                                   : "Edited on first";
        // One round is not enough. The first computer syncs before the second has uploaded, so a
        // win by the second reaches the first in round two.
        for (int round = 0; round < 2; ++round) {
            first.store->syncNow();
            second.store->syncNow();
        }
        EXPECT_EQ(first.record(profile)->profile.name, expectedName);
        EXPECT_EQ(second.record(profile)->profile.name, expectedName);
        EXPECT_EQ(first.record(profile)->changeID, second.record(profile)->changeID);
        EXPECT_TRUE(first.store->data().pending.empty());
        EXPECT_TRUE(second.store->data().pending.empty());
    }
}

TEST_F(ConnectionSyncTest, FetchedProfileOfAnotherServerArrivesWithoutTrust) {
    Computer first(cloud, "alice");
    Computer second(cloud, "alice");
    ConnectionProfile profile = makeProfile("Trusted");
    profile.trustedHostKey = "ssh-ed25519 AAAA";
    first.store->save(profile);
    first.store->syncNow();
    second.store->syncNow();

    // A trusted host key belongs to one server and login. Renaming the profile keeps it, while a
    // different host, port or user has to drop it on arrival.
    const struct {
        const char* label;
        std::function<void(ConnectionProfile&)> edit;
        bool keepsTrust;
    } cases[] = {
        {"renamed", [](ConnectionProfile& p) { p.name = "Renamed"; }, true},
        {"other host", [](ConnectionProfile& p) { p.host = "elsewhere.example.com"; }, false},
        {"other port", [](ConnectionProfile& p) { p.port = 2222; }, false},
        {"other user", [](ConnectionProfile& p) { p.username = "bob"; }, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        ConnectionProfile edited = first.record(profile)->profile;
        // The previous case may have removed the key from this computer's copy, so it is put back
        // before each case.
        edited.trustedHostKey = "ssh-ed25519 AAAA";
        first.clock->advance(std::chrono::seconds(1));
        first.store->save(edited);
        first.store->syncNow();
        second.store->syncNow();

        ConnectionProfile remote = second.record(profile)->profile;
        testCase.edit(remote);
        // Ten seconds ahead of the first computer, so the remote edit is the later one and is
        // accepted there.
        second.clock->setNow(first.clock->now().addingSeconds(10));
        second.store->save(remote);
        second.store->syncNow();
        first.store->syncNow();

        const ConnectionProfile arrived = first.record(profile)->profile;
        EXPECT_EQ(arrived.name, remote.name);
        EXPECT_EQ(arrived.host, remote.host);
        EXPECT_EQ(arrived.trustedHostKey.has_value(), testCase.keepsTrust);
        // Catches up with the version just received. In the first case that one is stamped 7e8 +
        // 11 while this clock reads 7e8 + 1; a save one second later would be older than what the
        // computer already holds.
        first.clock->setNow(second.clock->now());
    }
}

TEST_F(ConnectionSyncTest, StaleUploadMergesTheServerVersion) {
    Computer first(cloud, "alice");
    Computer second(cloud, "alice");
    const ConnectionProfile profile = makeProfile("Original");
    first.store->save(profile);
    first.store->syncNow();
    second.store->syncNow();

    // The second computer's newer edit reaches the server; the first then sends without fetching.
    ConnectionProfile newer = profile;
    newer.name = "Newer on second";
    // The second computer's edit is stamped 7e8 + 60 and the first's below 7e8 + 30, so the edit
    // that reaches the server last is the older one.
    second.clock->advance(std::chrono::seconds(60));
    second.store->save(newer);
    second.store->syncNow();
    ConnectionProfile older = profile;
    older.name = "Older on first";
    first.clock->advance(std::chrono::seconds(30));
    first.store->save(older);
    first.store->engine()->sendChanges();
    EXPECT_EQ(first.record(profile)->profile.name, "Newer on second");
    // The upload was based on an outdated server version. The store merged the server's record
    // from the conflict, its own edit lost, and so nothing is left to send.
    EXPECT_FALSE(first.store->data().pending.contains(profile.id.uuidString()));

    // And the other way round: the local version is newer, keeps its profile and goes up over the server's.
    ConnectionProfile newest = profile;
    newest.name = "Newest on first";
    // The first clock now reads 7e8 + 630 and the second will read 7e8 + 61, so this time the
    // local edit outlives the conflict.
    first.clock->advance(std::chrono::seconds(600));
    first.store->save(newest);
    second.clock->advance(std::chrono::seconds(1));
    ConnectionProfile middle = profile;
    middle.name = "Middle on second";
    second.store->save(middle);
    second.store->syncNow();
    first.store->engine()->sendChanges();
    EXPECT_EQ(first.record(profile)->profile.name, "Newest on first");
    // The rejected upload leaves the winning local version pending. The conflict also brought the
    // server's current fields, on which the next upload can build.
    EXPECT_TRUE(first.store->data().pending.contains(profile.id.uuidString()));
    first.store->syncNow();
    const CloudRecord uploaded = serverRecord(profile);
    ASSERT_NE(uploaded.field<std::string>("changeID"), nullptr);
    EXPECT_EQ(*uploaded.field<std::string>("changeID"), first.record(profile)->changeID);
    EXPECT_TRUE(first.store->data().pending.empty());
}

TEST_F(ConnectionSyncTest, ChangeMadeDuringAnUploadStaysPendingAndGoesUpNext) {
    Computer mac(cloud, "alice");
    const ConnectionProfile profile = makeProfile("Racing");
    mac.store->save(profile);
    ConnectionProfile edited = profile;
    edited.name = "Edited while uploading";
    // The hook runs inside the upload, after the sync has begun and before the server handles the
    // request, so the edit falls between sending and confirmation.
    cloud->beforeNext(Request::saveRecords, [&] {
        mac.clock->advance(std::chrono::seconds(1));
        mac.store->save(edited);
    });
    mac.store->syncNow();
    // The server confirmed the version saved first, not the edit. Clearing the mark on that
    // confirmation would leave the edit on this computer alone.
    EXPECT_TRUE(mac.store->data().pending.contains(profile.id.uuidString()));
    EXPECT_EQ(mac.store->status(), "Waiting to upload changes");

    mac.store->syncNow();
    EXPECT_TRUE(mac.store->data().pending.empty());
    auto uploaded = serverRecord(profile);
    ASSERT_NE(uploaded.field<Bytes>("profile"), nullptr);
    EXPECT_EQ(connectionProfileFromJson(json::parse(stringOf(*uploaded.field<Bytes>("profile")))).name,
              "Edited while uploading");
}

TEST_F(ConnectionSyncTest, FirstSignInKeepsLocalProfilesAndSignOutKeepsThemForTheAccount) {
    Computer mac(cloud, std::nullopt);
    const ConnectionProfile profile = makeProfile("Before sign-in");
    mac.store->save(profile);
    mac.store->syncNow();
    EXPECT_EQ(mac.store->status(), "Sign in to iCloud to sync connections");

    // Profiles saved while no account was known are taken over by the first account that signs in,
    // and uploaded to it.
    mac.machine->signIn("alice");
    mac.store->syncNow();
    EXPECT_EQ(mac.store->data().accountID, "alice");
    EXPECT_EQ(mac.store->viewState().profiles.size(), 1u);
    EXPECT_TRUE(cloud->record("alice", CloudRecordID{profile.id.uuidString(), zone}));
    EXPECT_TRUE(mac.store->data().pending.empty());

    mac.machine->signOut();
    mac.store->syncNow();
    // After a sign-out the account's profiles leave the store but not the disk: they are in a
    // separate file for that account, checked below.
    EXPECT_TRUE(mac.store->viewState().profiles.empty());
    EXPECT_FALSE(mac.store->data().accountID);
    EXPECT_EQ(mac.store->status(), "Sign in to iCloud to sync connections");
    const StoreData copy = storeDataFromJson(json::parse(readFile(mac.store->accountDataURL("alice"))));
    EXPECT_EQ(copy.accountID, "alice");
    EXPECT_TRUE(copy.records.contains(profile.id.uuidString()));

    mac.machine->signIn("alice");
    mac.store->syncNow();
    ASSERT_EQ(mac.store->viewState().profiles.size(), 1u);
    // Both the account's file and the cloud hold the profile here, so this does not tell which of
    // them it came back from.
    EXPECT_EQ(mac.store->viewState().profiles[0], profile);
    EXPECT_EQ(mac.store->status(), "Connections are up to date");
}

TEST_F(ConnectionSyncTest, SwitchToAnotherAccountWritesTheCopyAndStartsEmpty) {
    Computer mac(cloud, "alice");
    const ConnectionProfile profile = makeProfile("Alice's");
    mac.store->save(profile);
    mac.store->syncNow();

    // Goes from alice to bob with no sign-out between. Unlike a first sign-in, these profiles
    // already belong to an account and must not be handed to the new one.
    mac.machine->signIn("bob");
    mac.store->syncNow();
    EXPECT_EQ(mac.store->data().accountID, "bob");
    EXPECT_TRUE(mac.store->viewState().profiles.empty());
    EXPECT_FALSE(cloud->record("bob", CloudRecordID{profile.id.uuidString(), zone}));
    // Bob's zone is there although he has no profiles, so the sync did run for his account and
    // left Alice's profile out on purpose.
    EXPECT_TRUE(cloud->hasZone("bob", zone));
    const StoreData copy = storeDataFromJson(json::parse(readFile(mac.store->accountDataURL("alice"))));
    EXPECT_TRUE(copy.records.contains(profile.id.uuidString()));
}

TEST_F(ConnectionSyncTest, ZoneDeletedOnTheServerKeepsOnlyUnconfirmedProfiles) {
    Computer mac(cloud, "alice");
    const ConnectionProfile confirmed = makeProfile("Confirmed");
    mac.store->save(confirmed);
    mac.store->syncNow();
    const ConnectionProfile unconfirmed = makeProfile("Unconfirmed");
    // Saved after the last sync, so the server has not seen this one when the zone disappears.
    mac.store->save(unconfirmed);

    cloud->deleteZone("alice", zone);
    mac.store->syncNow();
    // A profile the server once held counts as deleted along with its zone. The one that was not
    // yet uploaded would otherwise be lost, so it stays and goes up into a newly created zone.
    EXPECT_FALSE(mac.record(confirmed));
    ASSERT_TRUE(mac.record(unconfirmed));
    EXPECT_TRUE(cloud->hasZone("alice", zone));
    EXPECT_TRUE(cloud->record("alice", CloudRecordID{unconfirmed.id.uuidString(), zone}));
    EXPECT_TRUE(mac.store->data().pending.empty());
    EXPECT_TRUE(mac.record(unconfirmed)->serverFields);
}

TEST_F(ConnectionSyncTest, VerificationRestartsOnceAfterAnExpiredToken) {
    Computer mac(cloud, "alice");
    mac.store->save(makeProfile("Verified"));
    mac.store->syncNow();
    // An ordinary sync already leaves a verification token in the saved data; the calls below
    // continue from it.
    const auto firstToken = mac.store->data().verificationToken;
    ASSERT_TRUE(firstToken);

    // Another client adds a profile; the store's token has expired by then.
    const ConnectionProfile other = makeProfile("From elsewhere");
    Computer elsewhere(cloud, "alice");
    elsewhere.store->save(other);
    elsewhere.store->syncNow();
    cloud->expireChangeTokens("alice");
    // One queued failure: the first request reports an expired token, verification starts over,
    // and the second request succeeds.
    cloud->failNext(Request::recordZoneChanges, CloudError(CloudError::changeTokenExpired));
    mac.store->verifyZoneChanges(mac.store->engine());
    EXPECT_TRUE(mac.record(other));
    EXPECT_NE(mac.store->data().verificationToken, firstToken);

    const StoreData before = mac.store->data();
    // Two queued failures use up the single restart, so the second error has to reach the caller.
    // A store that kept restarting would loop for as long as the server refused.
    cloud->failNext(Request::recordZoneChanges, CloudError(CloudError::changeTokenExpired));
    cloud->failNext(Request::recordZoneChanges, CloudError(CloudError::changeTokenExpired));
    try {
        mac.store->verifyZoneChanges(mac.store->engine());
        ADD_FAILURE() << "second expiry was not thrown";
    } catch (const CloudError& error) {
        EXPECT_EQ(error.code(), CloudError::changeTokenExpired);
    }
    // Compares the whole data, token included: a verification that fails leaves no partial result
    // behind.
    EXPECT_EQ(mac.store->data(), before);
}

TEST_F(ConnectionSyncTest, VerificationReadsEveryPage) {
    Computer elsewhere(cloud, "alice");
    for (const char* name : {"One", "Two", "Three", "Four", "Five"}) {
        elsewhere.store->save(makeProfile(name));
    }
    elsewhere.store->syncNow();
    // Five records at two per page make three pages of 2, 2 and 1, so stopping after the first
    // page would show two profiles.
    cloud->setPageSize(2);
    Computer mac(cloud, "alice");
    mac.store->engine()->sendChanges(); // signs in without fetching
    mac.store->verifyZoneChanges(mac.store->engine());
    EXPECT_EQ(mac.store->viewState().profiles.size(), 5u);
    EXPECT_TRUE(mac.store->data().pending.empty());
}

TEST_F(ConnectionSyncTest, AccountChangeDuringVerificationDiscardsTheAnswer) {
    Computer mac(cloud, "alice");
    mac.store->save(makeProfile("Mine"));
    mac.store->syncNow();
    Computer elsewhere(cloud, "alice");
    elsewhere.store->save(makeProfile("Theirs"));
    elsewhere.store->syncNow();

    // The account changes after verification has sent its request and before the answer arrives.
    // Writing the account through persist stands for a switch handled meanwhile.
    cloud->beforeNext(Request::recordZoneChanges, [&] {
        StoreData switched = mac.store->data();
        switched.accountID = "bob";
        mac.store->persist(switched);
    });
    EXPECT_THROW(mac.store->verifyZoneChanges(mac.store->engine()), CancellationError);
    // "Theirs" was fetched for alice. Merging it now would put her profile into data that belongs
    // to bob, so the answer is dropped and "Mine" remains alone.
    EXPECT_EQ(mac.store->viewState().profiles.size(), 1u);
}

TEST_F(ConnectionSyncTest, MalformedRecordStopsSyncAndKeepsTheSavedState) {
    Computer mac(cloud, "alice");
    mac.store->save(makeProfile("Safe"));
    mac.store->syncNow();
    const StoreData before = mac.store->data();

    const ConnectionProfile intruder = makeProfile("Malformed");
    CloudRecord malformed{
        "ConnectionProfile", CloudRecordID{intruder.id.uuidString(), zone}, std::nullopt, {}};
    malformed.fields["profile"] = bytesOf(json::serialize(toJson(intruder)));
    malformed.fields["modifiedAt"] = Date{7e8};
    cloud->putRecord("alice", malformed); // no changeID
    mac.store->syncNow();

    // A record that cannot be read sets the same flag as a failed write, and either one stops
    // syncing.
    EXPECT_TRUE(mac.store->persistenceFailed());
    EXPECT_EQ(mac.store->status(), "Connection sync needs attention");
    EXPECT_TRUE(mac.store->syncError());
    // Nothing of the failed event is kept: the profiles are as before, and the file holds what memory holds.
    EXPECT_EQ(mac.store->data().records, before.records);
    EXPECT_EQ(mac.store->data().pending, before.pending);
    EXPECT_EQ(storeDataFromJson(json::parse(mac.fileContents())), mac.store->data());
    const std::string fileBefore = mac.fileContents();

    // From now on nothing reaches the cloud, while local saves still reach the file.
    const int sends = cloud->requestCount(Request::saveRecords);
    const ConnectionProfile later = makeProfile("Saved afterwards");
    mac.store->save(later);
    EXPECT_TRUE(mac.record(later));
    // The save reaches the file but is no longer queued with the engine, which is why the calls
    // below have nothing to send.
    EXPECT_TRUE(mac.store->engine()->pendingRecordZoneChanges().empty());
    mac.store->syncNow();
    mac.store->engine()->sendChanges();
    EXPECT_EQ(cloud->requestCount(Request::saveRecords), sends);
    EXPECT_EQ(mac.store->status(), "Connection sync needs attention");
    EXPECT_NE(mac.fileContents(), fileBefore);
}

TEST_F(ConnectionSyncTest, FailedWriteOfASyncResultStopsSyncWithNothingLost) {
    Computer elsewhere(cloud, "alice");
    elsewhere.store->save(makeProfile("Remote"));
    elsewhere.store->syncNow();

    Computer mac(cloud, "alice");
    const ConnectionProfile local = makeProfile("Local");
    mac.store->save(local);
    const StoreData before = mac.store->data();
    const std::string fileBefore = mac.fileContents();
    mac.failWrites = true;
    mac.store->syncNow();

    EXPECT_TRUE(mac.store->persistenceFailed());
    EXPECT_EQ(mac.store->status(), "Connection sync needs attention");
    // A result that could not be written must not stay in memory either. Otherwise the store would
    // show profiles that a restart would take away again.
    EXPECT_EQ(mac.store->data(), before);
    EXPECT_EQ(mac.fileContents(), fileBefore);

    mac.failWrites = false;
    // Working writes alone do not lift the stop. The cloud still holds one record, "Remote", so
    // the local profile was not sent.
    mac.store->syncNow();
    EXPECT_EQ(mac.store->data(), before);
    EXPECT_EQ(cloud->records("alice", zone).size(), 1u);

    // After a restart synchronisation works again and the local profile goes up.
    mac.open();
    mac.store->syncNow();
    EXPECT_EQ(mac.store->viewState().profiles.size(), 2u);
    EXPECT_EQ(cloud->records("alice", zone).size(), 2u);
    EXPECT_EQ(mac.store->status(), "Connections are up to date");
}

TEST_F(ConnectionSyncTest, EventsOfAStoppedOrReplacedEngineAreIgnored) {
    Computer mac(cloud, "alice");
    mac.store->syncNow();
    // Kept so that events can be delivered in the name of this engine after another has taken its
    // place.
    auto oldEngine = mac.store->engine();
    mac.store->stopSync();
    mac.store->startSync(true);
    ASSERT_NE(mac.store->engine(), oldEngine);

    const StoreData before = mac.store->data();
    const std::string status = mac.store->status();
    // The store goes by the engine passed with each event. If it accepted these, the sign-out
    // would clear the account from the data although the present engine is still signed in.
    mac.store->handleEvent(syncEvent::StateUpdate{Json{{"stale", true}}}, *oldEngine);
    mac.store->handleEvent(
        syncEvent::AccountChange{syncEvent::AccountChange::Type::signOut, "alice", std::nullopt}, *oldEngine);
    mac.store->handleEvent(syncEvent::WillSendChanges{}, *oldEngine);
    EXPECT_EQ(mac.store->data(), before);
    EXPECT_EQ(mac.store->status(), status);
}

TEST_F(ConnectionSyncTest, FailuresAreReportedAndTheNextManualSyncClearsThem) {
    Computer mac(cloud, "alice");
    const ConnectionProfile profile = makeProfile("Retry");
    mac.store->save(profile);
    // Fails this one record and not the whole request; the profile must stay pending for the next
    // attempt.
    cloud->failNextSave(profile.id.uuidString(), CloudError(CloudError::networkFailure));
    mac.store->syncNow();
    EXPECT_TRUE(mac.store->syncError());
    EXPECT_TRUE(mac.store->data().pending.contains(profile.id.uuidString()));

    // This time the fetch itself fails, which gives a status of its own: the sync will be tried
    // again.
    cloud->failNext(Request::databaseChanges, CloudError(CloudError::networkFailure));
    mac.store->syncNow();
    EXPECT_EQ(mac.store->status(), "iCloud sync will retry");
    EXPECT_TRUE(mac.store->syncError());

    // The queued failures are used up, so this sync succeeds, and with that the earlier error is
    // cleared.
    mac.store->syncNow();
    EXPECT_FALSE(mac.store->syncError());
    EXPECT_EQ(mac.store->status(), "Connections are up to date");
    EXPECT_TRUE(mac.store->data().pending.empty());
}

TEST_F(ConnectionSyncTest, RecordMissingOnTheServerIsUploadedAgainAsNew) {
    Computer mac(cloud, "alice");
    const ConnectionProfile profile = makeProfile("Vanishing");
    mac.store->save(profile);
    mac.store->syncNow();
    cloud->deleteRecord("alice", CloudRecordID{profile.id.uuidString(), zone});
    // The deletion is not fetched: the next upload still names the old server version.
    mac.clock->advance(std::chrono::seconds(1));
    mac.store->save(profile);
    mac.store->engine()->sendChanges();
    // The server answered that it has no such record. The store drops the old server fields, since
    // an upload that kept naming the vanished version would be refused each time.
    EXPECT_FALSE(mac.record(profile)->serverFields);
    EXPECT_TRUE(mac.store->data().pending.contains(profile.id.uuidString()));
    // Without server fields the profile now goes up as a new record. It takes two sends: one to
    // learn of the loss, one to repair it.
    mac.store->engine()->sendChanges();
    EXPECT_TRUE(cloud->record("alice", CloudRecordID{profile.id.uuidString(), zone}));
    EXPECT_TRUE(mac.store->data().pending.empty());
}

} // namespace
} // namespace quillmere

namespace quillmere {
namespace {

// Local saves keep going while manual syncs run on another thread: nothing deadlocks and nothing is lost.
TEST_F(ConnectionSyncTest, SavesWhileSyncingConcurrently) {
    Computer mac(cloud, "alice");
    std::vector<ConnectionProfile> profiles;
    for (int index = 0; index < 20; ++index) {
        profiles.push_back(makeProfile("Profile " + std::to_string(index)));
    }
    // Declared after mac, so the thread is joined before the store it uses is destroyed, even if
    // the test ends early.
    std::jthread syncing([&] {
        for (int round = 0; round < 10; ++round) {
            mac.store->syncNow();
        }
    });
    for (const auto& profile : profiles) {
        mac.store->save(profile);
        // Adds a reader to the race, so saving, syncing and reading overlap.
        mac.store->viewState();
    }
    syncing.join();
    // The thread may have run its ten rounds before the last saves were made. This final sync
    // picks up whatever is still pending, so the counts below are exact.
    mac.store->syncNow();

    EXPECT_EQ(mac.store->viewState().profiles.size(), profiles.size());
    EXPECT_TRUE(mac.store->data().pending.empty());
    EXPECT_EQ(cloud->records("alice", zone).size(), profiles.size());
    EXPECT_EQ(mac.store->status(), "Connections are up to date");
}

} // namespace
} // namespace quillmere
