/*
 * Covers ConnectionStore, which keeps connection profiles in a JSON file together with the set of
 * changes still pending. The fixture supplies the clock, the write function and the system log, so
 * tests can move time, make writes fail and read what was logged. A change is validated, stamped
 * and written to the file, and memory follows only if the write succeeded. Opening a second store
 * on the same path shows what really reached the disk.
 */
#include "QuillmereConnections/ConnectionStore.h"
#include "QuillmereCore/ConnectionValidationError.h"
#include "QuillmereCore/Crypto.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereLogging/FileLogWriter.h"
#include "QuillmereLogging/SystemLog.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace quillmere {
namespace {

using testing::TemporaryDirectory;

// A self-signed certificate for files.example.com.
constexpr const char* certificateBase64 =
    "MIIBjTCCATOgAwIBAgIUWzguei6aNtW5N5mnGmxFCADjosAwCgYIKoZIzj0EAwIwHDEaMBgGA1UEAwwRZmlsZXMuZXhhbXBsZS5jb20w"
    "HhcN"
    "MjYxMjE0MDYzOTMxWhcNMzYxMjExMDYzOTMxWjAcMRowGAYDVQQDDBFmaWxlcy5leGFtcGxlLmNvbTBZMBMGByqGSM49AgEGCCqGSM49"
    "AwEH"
    "A0IABCsoOWkO2GHIWtN6rlvZB5XkuKiIVo8XQOiLKlrEBWJycnrkZHjvOHxYWcgmDpGk5VEDFwQQwdH2an675CQrX9ujUzBRMB0GA1Ud"
    "DgQW"
    "BBQPPaGQ022ykrIE2HOm/CH5jB8UyTAfBgNVHSMEGDAWgBQPPaGQ022ykrIE2HOm/CH5jB8UyTAPBgNVHRMBAf8EBTADAQH/"
    "MAoGCCqGSM49"
    "BAMCA0gAMEUCIQDVp9Ykkn1J92r/FUKdAT2w2o3pj98OiM4AQvVyhQu5DAIgTerIRdjCwxilHpz/"
    "uq0XBLX730hE5cxBfAV1SIK9ReQ=";

// Each call draws a new profile id and credential id, so two profiles with the same name are still
// separate records.
ConnectionProfile makeProfile(std::string name, std::string host = "files.example.com",
                              ConnectionProtocol protocol = ConnectionProtocol::sftp) {
    return ConnectionProfile::make(UUID::random(), std::move(name), std::move(host), std::nullopt, "alice",
                                   protocol, AuthenticationMethod::password, UUID::random(), ".", 4);
}

std::vector<std::string> namesOf(const ConnectionsViewState& state) {
    std::vector<std::string> names;
    for (const auto& profile : state.profiles) {
        names.push_back(profile.name);
    }
    return names;
}

// Assembles the text by hand so that tests can produce records the store would not write, such as
// one with an invalid profile. `extraKeys` goes in just before the closing brace and must start
// with a comma.
std::string recordJson(const ConnectionProfile& profile, bool deleted, const char* extraKeys = "") {
    return R"({"profile":)" + json::serialize(toJson(profile)) +
           R"(,"modifiedAt":700000000.5,"changeID":"C1","deleted":)" + (deleted ? "true" : "false") +
           extraKeys + "}";
}

// Keeps the level and message of every record.
class RecordingSystemLog final : public SystemLog {
public:
    void write(LogLevel level, std::string_view, std::string_view line,
               const std::source_location&) override {
        std::lock_guard lock(mutex_);
        // The text before the arrow is dropped so that only the message is compared. In UTF-8 the
        // arrow takes three bytes, and with the space on either side the separator is five bytes
        // long, hence the offset of 5.
        const auto arrow = line.find(" \u2192 ");
        lines_.push_back(std::string(logLevelName(level)) + " " + std::string(line.substr(arrow + 5)));
    }
    // Returns a copy made under the lock, so the caller can go through it while other threads keep
    // logging.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class ConnectionStoreTest : public ::testing::Test {
protected:
    TemporaryDirectory folder;
    // The "data" folder is deliberately not created here, since creating it is the store's task.
    // `folder` must be declared first because this path is built from it.
    std::filesystem::path url = folder / "data" / "connections.json";
    // Shared with the store, so moving it in a test changes the time the opened store sees.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date{700000000.0});
    // Counts attempts, including those that fail, so an unchanged value means the store did not
    // even try to write.
    int writes = 0;
    bool failWrites = false;

    std::shared_ptr<RecordingSystemLog> systemLog = std::make_shared<RecordingSystemLog>();

    // The write function refers to the fixture, so setting `failWrites` also affects stores that
    // are already open, and no store may outlive the fixture.
    std::unique_ptr<ConnectionStore> open() {
        return std::make_unique<ConnectionStore>(
            url, clock,
            [this](const auto& path, std::string_view contents) {
                ++writes;
                if (failWrites) {
                    // Thrown before the file is touched, as if the disk were full.
                    throw std::system_error(ENOSPC, std::generic_category(), "write");
                }
                writeFileAtomically(path, contents);
            },
            AppLogger("connections", std::make_shared<FileLogWriter>(), systemLog));
    }

    // Puts contents in place without going through a store, so the folder has to be created here
    // and `writes` does not change.
    void writeFile(const std::string& contents) {
        std::filesystem::create_directories(url.parent_path());
        writeFileAtomically(url, contents);
    }
};

TEST_F(ConnectionStoreTest, OpeningReadsOrRefusesFileContents) {
    const ConnectionProfile valid = makeProfile("Valid");
    ConnectionProfile invalid = makeProfile("Invalid");
    // Set directly on the finished profile, so that the blank host is left for the store to
    // discover when it reads the file.
    invalid.host = " ";
    const std::string validRecords =
        R"({")" + valid.id.uuidString() + R"(":)" + recordJson(valid, false) + "}";
    // Unknown keys are accepted both at the top level and inside a record, and a pending entry may
    // name no record. Another version, a missing required key or an invalid profile refuses the
    // whole file, even if that profile belongs to a deleted record.
    const struct {
        const char* label;
        std::string contents;
        bool opens;
    } cases[] = {
        {"version 1 without optional keys", R"({"version":1,"records":)" + validRecords + R"(,"pending":[]})",
         true},
        {"unknown keys are ignored",
         R"({"version":1,"future":[1],"records":{")" + valid.id.uuidString() + R"(":)" +
             recordJson(valid, false, R"(,"origin":"elsewhere")") + R"(},"pending":["X"]})",
         true},
        {"version 2", R"({"version":2,"records":)" + validRecords + R"(,"pending":[]})", false},
        {"tombstone with an invalid profile",
         R"({"version":1,"records":{")" + invalid.id.uuidString() + R"(":)" + recordJson(invalid, true) +
             R"(},"pending":[]})",
         false},
        {"missing pending", R"({"version":1,"records":{}})", false},
        {"record without changeID",
         R"({"version":1,"records":{"A":{"profile":)" + json::serialize(toJson(valid)) +
             R"(,"modifiedAt":1,"deleted":false}},"pending":[]})",
         false},
        {"malformed JSON", R"({"version":1,"records":)", false},
        {"not an object", "[]", false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        writeFile(testCase.contents);
        if (testCase.opens) {
            auto store = open();
            const StoreData data = store->data();
            EXPECT_EQ(data.records.size(), 1u);
            EXPECT_FALSE(data.accountID);
            EXPECT_FALSE(data.syncState);
            EXPECT_FALSE(data.verificationToken);
            EXPECT_FALSE(data.records.begin()->second.serverFields);
            EXPECT_EQ(namesOf(store->viewState()), std::vector<std::string>{"Valid"});
        } else {
            EXPECT_ANY_THROW(open());
        }
        // Checked whether or not the file opened: reading must neither rewrite nor repair it, so a
        // file of another version keeps its contents.
        EXPECT_EQ(readFile(url), testCase.contents);
    }
}

TEST_F(ConnectionStoreTest, MissingFileOpensEmptyAndIsCreatedOnlyByTheFirstChange) {
    auto store = open();
    EXPECT_EQ(store->data(), StoreData{});
    const ConnectionsViewState state = store->viewState();
    EXPECT_TRUE(state.profiles.empty());
    EXPECT_EQ(state.syncStatus, "Saved on this computer");
    EXPECT_FALSE(state.syncError);
    EXPECT_FALSE(std::filesystem::exists(url.parent_path()));

    // Deleting an unknown id changes nothing, so it must not create the file or its folder either.
    store->deleteProfile(UUID::random());
    EXPECT_FALSE(std::filesystem::exists(url.parent_path()));

    store->save(makeProfile("First"));
    EXPECT_TRUE(std::filesystem::is_regular_file(url));
    // The folder the store creates is open to its owner alone, mode 0700. The mask leaves set-id
    // and sticky bits out of the comparison.
    EXPECT_EQ(std::filesystem::status(url.parent_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

TEST_F(ConnectionStoreTest, OpeningRemovesTheLeftoverTemporariesOfItsFilesAndNothingElse) {
    // A crash before the rename of a write leaves a temporary copy of the file or of an account's copy.
    const std::string account = "connections-" + hexString(sha256("account")) + ".json";
    // The kept names are near misses: another file's temporary, a suffix that is not a digest, an
    // extra ending after ".tmp", and the account copy itself. They guard against a pattern that is
    // too wide and would delete real data.
    const struct {
        std::string name;
        bool removed;
    } items[] = {
        {".connections.json.0123456789ab.tmp", true},
        {"." + account + ".0123456789ab.tmp", true},
        {".transfers.json.0123456789ab.tmp", false},
        {".connections-notes.json.0123456789ab.tmp", false},
        {".connections.json.0123456789ab.tmp.kept", false},
        {account, false},
    };
    std::filesystem::create_directories(url.parent_path());
    for (const auto& item : items) {
        writeFileAtomically(url.parent_path() / item.name, item.name);
    }
    // The cleaning happens while the store is being opened, so the result can be dropped at once.
    open();
    for (const auto& item : items) {
        EXPECT_EQ(std::filesystem::exists(url.parent_path() / item.name), !item.removed) << item.name;
    }
}

TEST_F(ConnectionStoreTest, WrittenFileLeavesOutAbsentMembersAndReadsBackEqual) {
    auto store = open();
    const ConnectionProfile profile = makeProfile("Round trip");
    store->save(profile);
    // Parses the file itself, because a null member and an absent one could look the same once
    // read back through a store.
    Json written = json::parse(readFile(url));
    EXPECT_FALSE(written.contains("accountID"));
    EXPECT_FALSE(written.contains("syncState"));
    EXPECT_FALSE(written.contains("verificationToken"));
    EXPECT_FALSE(written["records"][profile.id.uuidString()].contains("serverFields"));
    EXPECT_EQ(written["pending"], Json::array({profile.id.uuidString()}));

    // Fills in every member that was absent above, so the comparison with a newly opened store
    // covers the optional parts as well.
    StoreData full = store->data();
    full.accountID = "_account";
    full.syncState = Json{{"engine", {{"token", 3}}}};
    full.verificationToken = Bytes{1, 2, 3};
    full.records.begin()->second.serverFields = Bytes{9, 8};
    store->persist(full);
    EXPECT_EQ(open()->data(), full);
}

TEST_F(ConnectionStoreTest, SaveValidatesBeforeChangingAnything) {
    auto store = open();
    ConnectionProfile profile = makeProfile("   ");
    // A try block is used because the case carried by the exception matters, not just its type: a
    // name made only of spaces counts as empty.
    try {
        store->save(profile);
        ADD_FAILURE() << "saved an invalid profile";
    } catch (const ConnectionValidationError& error) {
        EXPECT_EQ(error.errorCase(), ConnectionValidationError::Case::emptyName);
    }
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(store->data(), StoreData{});
}

TEST_F(ConnectionStoreTest, ModificationDateGrowsEvenWhenTheClockStandsStillOrGoesBack) {
    auto store = open();
    const ConnectionProfile profile = makeProfile("Clocked");
    const std::string key = profile.id.uuidString();
    // Reads the store anew and returns a copy, so `first`, `second` and `third` stay as they were
    // while the record changes.
    auto record = [&] {
        return store->data().records.at(key);
    };

    store->save(profile);
    const ProfileRecord first = record();
    EXPECT_EQ(first.modifiedAt, clock->now());

    store->save(profile); // same instant
    const ProfileRecord second = record();
    // The clock still shows 700000000, so the stamp becomes the previous one plus a millisecond,
    // 700000000.001.
    EXPECT_EQ(second.modifiedAt, first.modifiedAt.addingSeconds(0.001));

    clock->shiftWallClock(-3600);
    store->deleteProfile(profile.id);
    const ProfileRecord third = record();
    // The clock now shows 699996400, behind the record, so the stamp again grows from the previous
    // one, to 700000000.002. Deletions follow the same rule as saves.
    EXPECT_EQ(third.modifiedAt, second.modifiedAt.addingSeconds(0.001));

    clock->shiftWallClock(7200);
    store->save(profile);
    // At 700003600 the clock is ahead of the record again, so its time is used unchanged.
    EXPECT_EQ(record().modifiedAt, clock->now());

    // Every change gets its own id, the deletion included; a set drops duplicates, so four entries
    // mean four different ids.
    const std::set<std::string> changeIDs{first.changeID, second.changeID, third.changeID, record().changeID};
    EXPECT_EQ(changeIDs.size(), 4u);
}

TEST_F(ConnectionStoreTest, DeletionLeavesATombstoneThatSavingRevives) {
    auto store = open();
    const ConnectionProfile profile = makeProfile("Doomed");
    const std::string key = profile.id.uuidString();
    store->save(profile);
    // Imitates a completed sync: nothing is pending any more and the record carries fields from
    // the server.
    StoreData synced = store->data();
    synced.pending.clear();
    synced.records.at(key).serverFields = Bytes{0x5a};
    store->persist(synced);

    store->deleteProfile(profile.id);
    // The record stays, with its profile and server fields, and becomes pending again so that the
    // deletion can be passed on. It is only hidden from the listed profiles.
    const ProfileRecord tombstone = store->data().records.at(key);
    EXPECT_TRUE(tombstone.deleted);
    EXPECT_EQ(tombstone.profile, profile);
    EXPECT_EQ(tombstone.serverFields, Bytes{0x5a});
    EXPECT_EQ(store->data().pending, std::set<std::string>{key});
    EXPECT_TRUE(store->viewState().profiles.empty());
    // The credential of a deleted profile still counts as referenced, unless that profile is left
    // out by passing its id.
    EXPECT_EQ(store->referencedCredentialIDs(), std::set<UUID>{profile.credentialID});
    EXPECT_TRUE(store->referencedCredentialIDs(profile.id).empty());

    // Deleting a tombstone again, or an unknown id, must not write. The unchanged record also
    // shows that it received no new stamp or change id.
    const int writesBefore = writes;
    store->deleteProfile(profile.id);
    store->deleteProfile(UUID::random());
    EXPECT_EQ(writes, writesBefore);
    EXPECT_EQ(store->data().records.at(key), tombstone);

    ConnectionProfile renamed = profile;
    renamed.name = "Back again";
    // Saving under the same id clears the deletion mark but keeps the server fields, which the
    // caller's profile does not contain.
    store->save(renamed);
    const ProfileRecord revived = store->data().records.at(key);
    EXPECT_FALSE(revived.deleted);
    EXPECT_EQ(revived.serverFields, Bytes{0x5a});
    EXPECT_EQ(namesOf(store->viewState()), std::vector<std::string>{"Back again"});
    EXPECT_EQ(open()->data(), store->data());
}

TEST_F(ConnectionStoreTest, FailedWriteLeavesMemoryAndFileAsTheyWere) {
    auto store = open();
    const ConnectionProfile kept = makeProfile("Kept");
    store->save(kept);
    const StoreData before = store->data();
    const std::string fileBefore = readFile(url);

    // From here on each write fails. Adding, deleting and editing are all tried, since each must
    // leave the old state in memory and on disk.
    failWrites = true;
    EXPECT_THROW(store->save(makeProfile("Lost")), std::system_error);
    EXPECT_THROW(store->deleteProfile(kept.id), std::system_error);
    ConnectionProfile edited = kept;
    edited.name = "Edited";
    EXPECT_THROW(store->save(edited), std::system_error);

    EXPECT_EQ(store->data(), before);
    EXPECT_EQ(readFile(url), fileBefore);
    EXPECT_EQ(namesOf(store->viewState()), std::vector<std::string>{"Kept"});
}

TEST_F(ConnectionStoreTest, ChangesAreLoggedWithoutSecretsAndDeletionsBeforeTheirWrite) {
    auto store = open();
    const ConnectionProfile profile = makeProfile("Private name");
    store->save(profile);
    failWrites = true;
    EXPECT_THROW(store->save(makeProfile("Not saved")), std::system_error);
    EXPECT_THROW(store->deleteProfile(profile.id), std::system_error);
    // The failed save leaves no line, because "Saved" is logged only after the write. The failed
    // deletion does leave one, because its notice comes before the write.
    EXPECT_EQ(systemLog->lines(), (std::vector<std::string>{
                                      "INFO Saved connection " + profile.logDescription(),
                                      "NOTICE Deleting saved profile=" + profile.id.uuidString(),
                                  }));
}

TEST_F(ConnectionStoreTest, FolderThatCannotBeCreatedFailsTheWrite) {
    auto store = open();
    // A regular file now occupies the place of the folder, so creating the folder fails and the
    // store must stay empty in memory.
    writeFileAtomically(folder / "data", "not a folder");
    EXPECT_THROW(store->save(makeProfile("Nowhere")), std::system_error);
    EXPECT_EQ(store->data(), StoreData{});
}

TEST_F(ConnectionStoreTest, CertificateApprovalGoesToTheStoredProfileOfTheSameServer) {
    auto store = open();
    const TLSCertificate certificate(*base64Decode(certificateBase64), TLSCertificate::Issue::untrusted);
    const ConnectionProfile stored =
        makeProfile("FTPS", "files.example.com", ConnectionProtocol::ftpsExplicit);
    store->save(stored);

    // The caller's copy differs from the stored profile by an edit that was never saved. The
    // approval has to be added to the stored version, or the edit would slip in with it.
    ConnectionProfile callersCopy = stored;
    callersCopy.name = "Unsaved edit";
    // Moves time on so that the approval date, 700000005, can be told from the time of the save.
    clock->advance(std::chrono::seconds(5));
    auto approved = store->saveCertificateApproval(certificate, callersCopy);
    ASSERT_TRUE(approved);
    EXPECT_EQ(approved->name, "FTPS");
    ASSERT_EQ(approved->tlsCertificateApprovals.size(), 1u);
    EXPECT_EQ(approved->tlsCertificateApprovals[0].certificateDER, certificate.der());
    EXPECT_EQ(approved->tlsCertificateApprovals[0].approvedAt, clock->now());
    EXPECT_EQ(store->data().records.at(stored.id.uuidString()).profile, *approved);

    ConnectionProfile movedElsewhere = stored;
    movedElsewhere.host = "other.example.com";
    // The stored profile now points to another host while the caller's copy still names the old
    // one. Accepting the approval would attach a certificate to a server that never presented it,
    // so the call fails with invalidHost.
    store->save(movedElsewhere);
    const StoreData before = store->data();
    try {
        store->saveCertificateApproval(certificate, stored);
        ADD_FAILURE() << "approval stored for another server";
    } catch (const ConnectionValidationError& error) {
        EXPECT_EQ(error.errorCase(), ConnectionValidationError::Case::invalidHost);
    }
    EXPECT_EQ(store->data(), before);

    // With no live profile to attach to, the result is nullopt and not an error. A deleted profile
    // counts as missing although its tombstone still names the same host.
    EXPECT_EQ(store->saveCertificateApproval(certificate, makeProfile("Unknown")), std::nullopt);
    store->deleteProfile(stored.id);
    EXPECT_EQ(store->saveCertificateApproval(certificate, movedElsewhere), std::nullopt);
}

TEST_F(ConnectionStoreTest, ProfilesAreListedInTheOrderAPersonExpects) {
    auto store = open();
    for (const char* name : {"Server 10", "server 9", "Zeta", "alpha", "Server 1"}) {
        store->save(makeProfile(name));
    }
    // Case is ignored and digits compare as numbers, so 9 comes before 10. Plain byte order would
    // give "Server 1", "Server 10", "Zeta", "alpha", "server 9".
    EXPECT_EQ(namesOf(store->viewState()),
              (std::vector<std::string>{"alpha", "Server 1", "server 9", "Server 10", "Zeta"}));
}

TEST_F(ConnectionStoreTest, AccountCopyIsNamedByTheDigestOfTheAccountID) {
    auto store = open();
    // The digest is written out so that a change to the naming scheme fails here; under a new
    // name, existing account copies would no longer be found. Hashing also keeps the account id
    // itself out of the file name.
    EXPECT_EQ(store->accountDataURL("user-record-1"),
              url.parent_path() /
                  "connections-bf4acc8e4ba9fc0c4cdea927ec60e6f235e2980c454047e8ffbe484437d2afc0.json");
}

} // namespace
} // namespace quillmere
