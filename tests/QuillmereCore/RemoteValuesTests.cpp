/*
 * Pins down equality, JSON forms and path rules for the values that describe a remote server's
 * connection and its files. The JSON tests send a value through text and back, then feed documents
 * that are each wrong in one way and expect JsonDecodingError. Version and entry tests are linked:
 * an entry produces a file version, whose date decides how strictly a later version is matched.
 * The path tests are tables of input and expected text. No state is shared between tests.
 */
#include "QuillmereCore/ConnectionInstance.h"
#include "QuillmereCore/RemoteEntry.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereCore/RemoteFileVersion.h"
#include "QuillmereCore/RemotePath.h"

#include <functional>
#include <gtest/gtest.h>
#include <unordered_set>

namespace quillmere {
namespace {

// Everything except the limit is constant, so a test's result depends on the number passed in. The
// parsed identifiers are dereferenced without a check, so both literals must stay well-formed
// UUIDs.
ConnectionProfile profileWithLimit(std::int64_t limit) {
    return ConnectionProfile::make(*UUID::parse("0F8FAD5B-D9CB-469F-A165-70867728950E"), "Server", "host",
                                   std::nullopt, "user", ConnectionProtocol::sftp,
                                   AuthenticationMethod::password,
                                   *UUID::parse("7C9E6679-7425-40DE-944B-E07FC1F90AE7"), ".", limit);
}

TEST(ConnectionInstanceTest, StartsWithTheProfileLimitAndKeepsItsOwn) {
    ConnectionProfile profile = profileWithLimit(6);
    // Without a third argument the instance takes its limit from the profile, here 6.
    const ConnectionInstance instance(UUID::random(), profile);
    EXPECT_EQ(instance.maximumConcurrentTransfers, 6);
    // Changing the caller's profile after construction must not reach the instance, whose limit
    // stays 6 rather than following to 2.
    profile.concurrencyLimit = 2;
    EXPECT_EQ(instance.maximumConcurrentTransfers, 6);

    ConnectionInstance other = instance;
    // Equality is probed one field at a time: limit 7 against 6 differs, restoring 6 makes the two
    // equal again, and then a change inside the nested profile alone is enough to separate them.
    other.maximumConcurrentTransfers = 7;
    EXPECT_NE(other, instance);
    other.maximumConcurrentTransfers = 6;
    EXPECT_EQ(other, instance);
    other.profile.name = "Renamed";
    EXPECT_NE(other, instance);
}

TEST(ConnectionInstanceTest, JsonKeepsTheLimitUnclampedAndRequiresEveryKey) {
    // The explicit 40 differs from the profile's 3, so the number found in the JSON can only have
    // come from the instance's own field, and it must not be lowered to the profile's limit.
    const ConnectionInstance instance(*UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"),
                                      profileWithLimit(3), 40);
    const Json written = toJson(instance);
    EXPECT_EQ(written.at("id"), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(written.at("maximumConcurrentTransfers"), 40);
    EXPECT_EQ(written.at("profile"), toJson(instance.profile));
    // The exact key count catches an additional key, which the lookups above would not notice.
    EXPECT_EQ(written.size(), 3u);
    EXPECT_EQ(connectionInstanceFromJson(json::parse(json::serialize(written))), instance);

    // Each round starts from the complete document and drops a single key, so a failure points at
    // that key.
    for (const char* key : {"id", "profile", "maximumConcurrentTransfers"}) {
        Json document = written;
        document.erase(key);
        EXPECT_THROW(connectionInstanceFromJson(document), JsonDecodingError) << key;
    }
    Json fractional = written;
    // A number with a fraction must be refused, not cut down to 1.
    fractional["maximumConcurrentTransfers"] = 1.5;
    EXPECT_THROW(connectionInstanceFromJson(fractional), JsonDecodingError);
    Json badProfile = written;
    // The profile stores its own limit under the same key name. Removing only the inner one leaves
    // the outer limit intact, so the error has to come from decoding the profile.
    badProfile["profile"].erase("maximumConcurrentTransfers");
    EXPECT_THROW(connectionInstanceFromJson(badProfile), JsonDecodingError);
}

TEST(RemoteFileVersionTest, DatesCompareExactly) {
    const Date date{700000000.25};
    EXPECT_EQ((RemoteFileVersion{100, std::nullopt}), (RemoteFileVersion{100, std::nullopt}));
    EXPECT_NE((RemoteFileVersion{100, std::nullopt}), (RemoteFileVersion{100, date}));
    // Doubles near 700000000 lie about 0.0000001 apart, so a shift of one millisecond is kept and
    // must count as a different date.
    EXPECT_NE((RemoteFileVersion{100, date}), (RemoteFileVersion{100, date.addingSeconds(0.001)}));
    EXPECT_NE((RemoteFileVersion{100, date}), (RemoteFileVersion{101, date}));
}

// Unlike equality, admits has a direction: the receiver is what is known and the argument is what
// was found. A version of size 100 without a date accepts size 100 with a date, but not the other
// way round.
TEST(RemoteFileVersionTest, AVersionWithoutADateAdmitsAnyDateOfItsSize) {
    const Date date{700000000.25};
    const RemoteFileVersion sizeOnly{100, std::nullopt};
    const RemoteFileVersion dated{100, date};
    EXPECT_TRUE(sizeOnly.admits(sizeOnly));
    EXPECT_TRUE(sizeOnly.admits(dated));
    EXPECT_FALSE(sizeOnly.admits(RemoteFileVersion{101, date}));
    EXPECT_TRUE(dated.admits(dated));
    EXPECT_FALSE(dated.admits(sizeOnly)) << "a known date must be found again";
    EXPECT_FALSE(dated.admits(RemoteFileVersion{100, date.addingSeconds(0.001)}));
    EXPECT_FALSE(dated.admits(RemoteFileVersion{101, date}));
}

TEST(RemoteFileVersionTest, JsonLeavesOutAMissingDateAndRoundTripsExactly) {
    EXPECT_EQ(json::serialize(toJson(RemoteFileVersion{100, std::nullopt})), R"({"byteCount":100})");
    // The largest 64-bit count does not fit a signed integer or a double without loss, so it must
    // travel as an unsigned integer. The date must come back as the identical double.
    const RemoteFileVersion dated{UINT64_MAX, Date{700000000.123456789}};
    EXPECT_EQ(remoteFileVersionFromJson(json::parse(json::serialize(toJson(dated)))), dated);
    // An explicit null is read like a missing date, although the writer leaves the key out.
    EXPECT_EQ(remoteFileVersionFromJson(json::parse(R"({"byteCount":5,"modificationDate":null})")),
              (RemoteFileVersion{5, std::nullopt}));

    // 18446744073709551616 is one more than the largest 64-bit value and must be refused instead
    // of wrapping to 0. The string "5" is not converted to a number either.
    for (const char* bad :
         {R"({})", R"({"byteCount":-1})", R"({"byteCount":1.5})", R"({"byteCount":"5"})",
          R"({"byteCount":18446744073709551616})", R"({"byteCount":1,"modificationDate":"x"})"}) {
        EXPECT_THROW(remoteFileVersionFromJson(json::parse(bad)), JsonDecodingError) << bad;
    }
}

TEST(RemoteEntryTest, FileVersionLeavesOutApproximateDates) {
    const Date date{1000};
    // Without a size there is no version at all, even when the date is exact. With a size of 10
    // and an approximate date, the date is dropped, leaving a version that admits any date of that
    // size.
    EXPECT_FALSE((RemoteEntry{"a", "/a", RemoteEntryKind::file, std::nullopt, date, false}.fileVersion()));
    EXPECT_EQ((RemoteEntry{"a", "/a", RemoteEntryKind::file, 10, date, true}.fileVersion()),
              (RemoteFileVersion{10, std::nullopt}));
    EXPECT_EQ((RemoteEntry{"a", "/a", RemoteEntryKind::file, 10, date, false}.fileVersion()),
              (RemoteFileVersion{10, date}));
}

TEST(RemoteEntryTest, EqualityAndHashingCoverEveryField) {
    const RemoteEntry base{"a", "/a", RemoteEntryKind::file, 10, Date{5}, false};
    // Each change alters one field of a fresh copy of the base. The size is changed twice, to
    // another value and to none, because both must differ from 10.
    const std::function<void(RemoteEntry&)> changes[] = {
        [](auto& e) { e.name = "b"; },
        [](auto& e) { e.path = "/b"; },
        [](auto& e) { e.kind = RemoteEntryKind::symbolicLink; },
        [](auto& e) { e.byteCount = 11; },
        [](auto& e) { e.byteCount.reset(); },
        [](auto& e) { e.modificationDate = Date{5.5}; },
        [](auto& e) { e.dateIsApproximate = true; },
    };
    std::unordered_set<RemoteEntry> set{base};
    for (const auto& change : changes) {
        RemoteEntry other = base;
        change(other);
        EXPECT_NE(other, base);
        set.insert(other);
    }
    // Seven variants and the base make 8. A smaller set would mean that two of them compared
    // equal.
    EXPECT_EQ(set.size(), std::size(changes) + 1);
    // A separate copy must be found, which requires equal entries to have equal hashes.
    EXPECT_EQ(set.count(RemoteEntry(base)), 1u);
}

TEST(RemoteEntryTest, JsonWritesOptionalsOnlyWhenPresentAndReadsStrictly) {
    const RemoteEntry bare{"n", "/n", RemoteEntryKind::directory, std::nullopt, std::nullopt, false};
    // Keys appear in alphabetical order, and dateIsApproximate is written even when false, while a
    // missing size and date leave no key behind.
    EXPECT_EQ(json::serialize(toJson(bare)),
              R"({"dateIsApproximate":false,"kind":"directory","name":"n","path":"/n"})");
    // The size needs more than 32 bits and the date lies before the reference date, so neither a
    // narrow integer nor an unsigned time would survive the round trip.
    const RemoteEntry full{"f", "/d/f", RemoteEntryKind::file, 1ULL << 40, Date{-3.5}, true};
    EXPECT_EQ(remoteEntryFromJson(json::parse(json::serialize(toJson(full)))), full);

    // Unknown keys are ignored, and a missing dateIsApproximate reads as false.
    const RemoteEntry read =
        remoteEntryFromJson(json::parse(R"({"name":"x","path":"/x","kind":"other","extra":1})"));
    EXPECT_EQ(read, (RemoteEntry{"x", "/x", RemoteEntryKind::other, std::nullopt, std::nullopt, false}));

    for (auto kind : {RemoteEntryKind::file, RemoteEntryKind::directory, RemoteEntryKind::symbolicLink,
                      RemoteEntryKind::other}) {
        EXPECT_EQ(remoteEntryKindFromRawValue(rawValue(kind)), kind);
    }
    // Name, path and kind are each required, and no type is converted: 1 does not pass for true,
    // nor a number for a name.
    for (const char* bad : {R"({"path":"/x","kind":"file"})", R"({"name":"x","kind":"file"})",
                            R"({"name":"x","path":"/x"})", R"({"name":"x","path":"/x","kind":"folder"})",
                            R"({"name":"x","path":"/x","kind":"file","byteCount":-2})",
                            R"({"name":"x","path":"/x","kind":"file","dateIsApproximate":1})",
                            R"({"name":1,"path":"/x","kind":"file"})"}) {
        EXPECT_THROW(remoteEntryFromJson(json::parse(bad)), JsonDecodingError) << bad;
    }
}

TEST(RemotePathTest, ParentIsAlwaysAbsoluteAndClean) {
    // Repeated slashes at the start, at the end and before the removed piece collapse:
    // "//pub//docs//" gives "/pub". Relative input gains a leading slash, and the root is its own
    // parent. Dot pieces are treated as ordinary names, so ".." is removed, not resolved.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/a/b/c", "/a/b"},
        {"/a", "/"},
        {"/", "/"},
        {"///", "/"},
        {"", "/"},
        {"a/b", "/a"},
        {"a", "/"},
        {"//pub//docs//", "/pub"},
        {"/pub/./x/..", "/pub/./x"},
    };
    for (auto [path, parent] : cases) {
        EXPECT_EQ(RemotePath::parent(path), parent) << path;
    }
}

TEST(RemotePathTest, ChildJoinsFolderAndName) {
    struct Case {
        std::string_view name;
        std::string_view folder;
        std::string_view child;
    };
    // Slashes at the ends of the folder are tidied, but a double slash inside it stays. A relative
    // folder stays relative, unlike in parent, while an empty folder counts as the root.
    const Case cases[] = {
        {"report.pdf", "/", "/report.pdf"},
        {"report.pdf", "/pub/", "/pub/report.pdf"},
        {"report.pdf", "//pub//", "/pub/report.pdf"},
        {"report.pdf", "/a//b", "/a//b/report.pdf"},
        {"report.pdf", "docs", "docs/report.pdf"},
        {"report.pdf", "docs/", "docs/report.pdf"},
        {"report.pdf", "", "/report.pdf"},
        {"...", "/", "/..."},
        {" ", "/x", "/x/ "},
        {".hidden", "/x", "/x/.hidden"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RemotePath::child(c.name, c.folder), c.child) << c.name << " in " << c.folder;
    }
}

TEST(RemotePathTest, ChildRefusesNamesThatAreNotOneItem) {
    // The explicit lengths keep the zero bytes. Built from the literal alone, the view would stop
    // at the first one, turning "a\0b" into an accepted "a".
    const std::string_view refused[] = {
        "", ".", "..", "a/b", "/", std::string_view("a\0b", 3), std::string_view("\0", 1)};
    for (auto name : refused) {
        try {
            RemotePath::child(name, "/pub");
            ADD_FAILURE() << "accepted " << name;
        } catch (const RemoteError& error) {
            EXPECT_EQ(error.errorCase(), RemoteError::Case::invalidResponse);
        }
    }
}

TEST(RemotePathTest, LastComponentIsTheLastNonEmptyPiece) {
    // Trailing slashes are skipped before the last piece is taken. Where no piece exists, the
    // answer is "/" and not an empty string.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/pub/a.txt", "a.txt"},
        {"/pub/dir/", "dir"},
        {"//x//", "x"},
        {"a", "a"},
        {"/", "/"},
        {"", "/"},
        {"///", "/"},
        {"/a b/c d", "c d"},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(RemotePath::lastComponent(path), expected) << path;
    }
}

} // namespace
} // namespace quillmere
