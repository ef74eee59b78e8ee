/*
 * Checks both directions of the translation between cloud records and the store's saved data, with
 * no cloud involved. The merge tests hand a record to store.merge together with a StoreData of
 * their own, then look at which version was kept and whether the profile is pending. The upload
 * test goes the other way: it saves a profile and looks at the cloud record that store.record
 * builds from it. Times are fixed near 7e8 and changeIDs are single letters in the merge tests, so
 * the winner of each comparison can be read from the case tables.
 */
#include "QuillmereConnections/ConnectionStore.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::TemporaryDirectory;

const CloudZoneID zone = ConnectionStore::connectionsZone;

ConnectionProfile makeProfile(std::string name) {
    return ConnectionProfile::make(UUID::random(), std::move(name), "files.example.com", std::nullopt,
                                   "alice", ConnectionProtocol::sftp, AuthenticationMethod::password,
                                   UUID::random(), ".", 4);
}

// Builds a complete record as a fetch would deliver it, without a deleted field. The change tag is
// there to be recognised again after a merge; each refusal case spoils one part of the record.
CloudRecord cloudRecord(const ConnectionProfile& profile, Date modifiedAt, std::string changeID) {
    CloudRecord record{"ConnectionProfile", CloudRecordID{profile.id.uuidString(), zone}, "tag-9", {}};
    record.fields["profile"] = bytesOf(json::serialize(toJson(profile)));
    record.fields["modifiedAt"] = modifiedAt;
    record.fields["changeID"] = std::move(changeID);
    return record;
}

class ProfileRecordTest : public ::testing::Test {
protected:
    TemporaryDirectory folder;
    // Has to come after folder, whose path it uses. The clock stands still, so a save is stamped
    // exactly 7e8.
    ConnectionStore store{ConnectionStore::fileIn(folder.path()), std::make_shared<ManualClock>(Date{7e8})};
    ConnectionProfile profile = makeProfile("Fetched");
};

// A skipped record is not the store's concern and leaves no trace, whereas a refused one makes
// merge throw.
enum class Outcome { stored, tombstone, skipped, refused };

TEST_F(ProfileRecordTest, MergeReadsFetchedRecordsOrRefusesMalformedOnes) {
    using enum Outcome;
    // Wrong types are not treated alike: deleted as text counts as not deleted, but modifiedAt as
    // text is refused, because without a time the versions cannot be compared.
    const struct {
        const char* label;
        std::function<void(CloudRecord&)> change;
        Outcome outcome;
    } cases[] = {
        {"complete, no deleted field", [](CloudRecord&) {}, stored},
        {"deleted 1", [](CloudRecord& r) { r.fields["deleted"] = std::int64_t{1}; }, tombstone},
        {"deleted 0", [](CloudRecord& r) { r.fields["deleted"] = std::int64_t{0}; }, stored},
        {"deleted as text", [](CloudRecord& r) { r.fields["deleted"] = std::string("yes"); }, stored},
        {"other record type", [](CloudRecord& r) { r.recordType = "Bookmark"; }, skipped},
        {"other zone", [](CloudRecord& r) { r.recordID.zoneID.zoneName = "Elsewhere"; }, skipped},
        {"no changeID", [](CloudRecord& r) { r.fields.erase("changeID"); }, refused},
        {"modifiedAt as text", [](CloudRecord& r) { r.fields["modifiedAt"] = std::string("today"); },
         refused},
        {"profile is not JSON", [](CloudRecord& r) { r.fields["profile"] = bytesOf("{"); }, refused},
        {"record name is not the profile id", [](CloudRecord& r) { r.recordID.recordName = "OTHER"; },
         refused},
        {"invalid profile",
         [this](CloudRecord& r) {
             // Copied from the fixture's profile so that the id still matches the record name. The
             // JSON is readable too, which leaves the empty name as the reason for the refusal.
             ConnectionProfile invalid = profile;
             invalid.name = "";
             r.fields["profile"] = bytesOf(json::serialize(toJson(invalid)));
         },
         refused},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        CloudRecord record = cloudRecord(profile, Date{7e8}, "B");
        testCase.change(record);
        StoreData data;
        // Set beforehand so the last check of the loop can show that an accepted record removes
        // it.
        data.pending.insert(profile.id.uuidString());
        if (testCase.outcome == refused) {
            EXPECT_ANY_THROW(store.merge(record, data));
            continue;
        }
        store.merge(record, data);
        if (testCase.outcome == skipped) {
            EXPECT_TRUE(data.records.empty());
            continue;
        }
        const ProfileRecord& merged = data.records.at(profile.id.uuidString());
        EXPECT_EQ(merged.profile, profile);
        EXPECT_EQ(merged.changeID, "B");
        EXPECT_EQ(merged.deleted, testCase.outcome == tombstone);
        // The stored bytes are decoded again to show that the change tag survives, since a later
        // upload has to name that server version.
        EXPECT_EQ(CloudRecord::fromSystemFields(*merged.serverFields).changeTag, "tag-9");
        EXPECT_TRUE(data.pending.empty());
    }
}

TEST_F(ProfileRecordTest, MergeKeepsTheLaterThenTheLargerVersion) {
    // The incoming version is stamped 7e8 with changeID "B". Time comes first: a local "A" at 7e8
    // + 1 wins and a local "Z" at 7e8 - 1 loses. At equal times "C" beats "B" and "B" beats "A".
    // The same version counts as incoming, so a computer's own upload coming back leaves nothing
    // pending.
    const struct {
        const char* label;
        double localModifiedAt;
        const char* localChangeID;
        bool localWins;
    } cases[] = {
        {"local later", 7e8 + 1, "A", true},
        {"incoming later", 7e8 - 1, "Z", false},
        {"same time, local changeID larger", 7e8, "C", true},
        {"same time, incoming changeID larger", 7e8, "A", false},
        {"same version", 7e8, "B", false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        ConnectionProfile local = profile;
        local.name = "Local";
        StoreData data;
        // Starts without server fields and with nothing pending, so whatever the checks below find
        // was put there by merge.
        data.records[profile.id.uuidString()] =
            ProfileRecord{local, Date{testCase.localModifiedAt}, testCase.localChangeID, false, std::nullopt};
        store.merge(cloudRecord(profile, Date{7e8}, "B"), data);

        const ProfileRecord& merged = data.records.at(profile.id.uuidString());
        EXPECT_EQ(merged.profile.name, testCase.localWins ? "Local" : "Fetched");
        // A local win has to mark the profile as pending, or the server would keep the older
        // version.
        EXPECT_EQ(data.pending.contains(profile.id.uuidString()), testCase.localWins);
        // The server's system fields are taken either way, so the next upload updates its version.
        EXPECT_TRUE(merged.serverFields);
    }
}

TEST_F(ProfileRecordTest, UploadRecordStartsFromTheServerFieldsWhenKnown) {
    store.save(profile);
    const CloudRecordID id{profile.id.uuidString(), zone};
    const auto fresh = store.record(id);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->recordType, "ConnectionProfile");
    EXPECT_EQ(fresh->recordID, id);
    // No server version is known yet, so the record goes up as a new one.
    EXPECT_FALSE(fresh->changeTag);
    ASSERT_NE(fresh->field<std::string>("changeID"), nullptr);
    EXPECT_EQ(*fresh->field<std::string>("changeID"), store.data().records.at(id.recordName).changeID);
    EXPECT_EQ(*fresh->field<std::int64_t>("deleted"), 0);
    EXPECT_EQ(*fresh->field<Date>("modifiedAt"), Date{7e8});
    EXPECT_EQ(connectionProfileFromJson(json::parse(stringOf(*fresh->field<Bytes>("profile")))), profile);

    StoreData data = store.data();
    CloudRecord known = *fresh;
    known.changeTag = "tag-4";
    // Puts in the system fields a server would have returned, so the next record must carry their
    // tag.
    data.records.at(id.recordName).serverFields = known.encodeSystemFields();
    store.persist(data);
    EXPECT_EQ(store.record(id)->changeTag, "tag-4");

    // An unknown id gives no record and is no error. This is checked before the damaged fields
    // below, which do set one.
    EXPECT_FALSE(store.record(CloudRecordID{"UNKNOWN", zone}));
    EXPECT_FALSE(store.syncError());

    // Server fields that cannot be decoded also give no record, but with an error reported.
    // Starting afresh without a tag would hide that the profile already has a server version.
    data.records.at(id.recordName).serverFields = bytesOf("not an archive");
    store.persist(data);
    EXPECT_FALSE(store.record(id));
    EXPECT_TRUE(store.syncError());
}

} // namespace
} // namespace quillmere
