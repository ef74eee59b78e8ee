/*
 * Checks that a download's manifest survives being written and read, what its reader demands or
 * tolerates, and how its byte totals are summed. Most tests start from folderManifest, change
 * single fields, and address its entries by index. Two written forms are held against each other:
 * the JSON value from toJson and the text from encodeManifest, which must parse to the same
 * document. Reading goes through downloadManifestFromJson for values and decodeManifest for text.
 */
#include "QuillmereTransfers/Disk/DownloadManifest.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <sys/stat.h>

namespace quillmere {
namespace {

// Progress, identity and proofs stay at their defaults, so the result stands for a file of which
// nothing has been downloaded yet.
DownloadManifest::Entry fileEntry(std::string path, std::vector<std::string> components,
                                  std::optional<RemoteFileVersion> version) {
    DownloadManifest::Entry entry;
    entry.remotePath = std::move(path);
    entry.localComponents = std::move(components);
    entry.kind = RemoteEntryKind::file;
    entry.version = version;
    return entry;
}

// The order of the entries matters to the tests: 0 is the finished root folder, 1 a file with 60
// of its 100 bytes durable, 2 a file of 5 bytes not begun. Only entries 0 and 1 have an identity,
// and only the root's has a birth time and generation, so present and absent optional values occur
// side by side.
DownloadManifest folderManifest() {
    DownloadManifest manifest;
    manifest.jobID = UUID::random();
    manifest.remotePath = "/srv/photos";
    DownloadManifest::Entry root;
    root.remotePath = "/srv/photos";
    root.kind = RemoteEntryKind::directory;
    root.identity = LocalIdentity{66306, 1234, 1'797'316'942'919'467'719, 3'141'592'653};
    root.listed = true;
    root.complete = true;
    manifest.entries.push_back(root);
    // The fraction .125 is exact in binary, so the date can be compared for equality after a round
    // trip.
    auto file = fileEntry("/srv/photos/a b.jpg", {"a b.jpg"}, RemoteFileVersion{100, Date{700000000.125}});
    file.durableBytes = 60;
    file.identity =
        LocalIdentity{66306, 1235, std::nullopt, std::nullopt}; // as recorded before birth times were kept
    manifest.entries.push_back(file);
    manifest.entries.push_back(fileEntry("/srv/photos/c", {"c"}, RemoteFileVersion{5, std::nullopt}));
    manifest.skipped = {"/srv/photos/link"};
    return manifest;
}

TEST(DownloadManifestTests, RoundTripsWithOptionalKeysLeftOutWhenAbsent) {
    DownloadManifest manifest = folderManifest();
    const Json bare = toJson(manifest);
    // An absent value must leave its key out altogether; a key holding null or an empty list would
    // fail here.
    for (const char* key : {"refused", "restartEpoch", "plannedDestination", "publishedDestination",
                            "temporaryName", "placeholder", "unreadable", "unrequestable", "missing"}) {
        EXPECT_FALSE(bare.contains(key)) << key;
    }
    EXPECT_FALSE(bare["entries"][2].contains("identity"));
    for (const char* key : {"durableSample", "durableBlocks", "durableRest", "leftStamp"}) {
        EXPECT_FALSE(bare["entries"][2].contains(key))
            << key << ": a manifest of older builds reads the same";
    }
    EXPECT_FALSE(bare["entries"][0].contains("seal"));
    // The value is above 2^53, so passing through a double would round off its last digits.
    EXPECT_EQ(bare["entries"][0]["identity"]["birthTime"], 1'797'316'942'919'467'719);
    // Larger than a signed 32-bit integer can hold.
    EXPECT_EQ(bare["entries"][0]["identity"]["generation"], 3'141'592'653);
    EXPECT_FALSE(bare["entries"][1]["identity"].contains("birthTime"));
    EXPECT_FALSE(bare["entries"][1]["identity"].contains("generation"));
    EXPECT_FALSE(bare["entries"][2]["version"].contains("modificationDate"));
    EXPECT_FALSE(bare["entries"][0].contains("version"));
    EXPECT_EQ(bare["jobID"], manifest.jobID.uuidString());
    EXPECT_EQ(bare["entries"][0]["kind"], "directory");
    EXPECT_EQ(decodeManifest(encodeManifest(manifest)), manifest);

    // From here on the optional fields are filled in, so the second round trip covers what the
    // first one left out.
    manifest.restartEpoch = 3;
    manifest.temporaryName = "photos.partial";
    manifest.plannedDestination = URL::fileURL("/home/ann/Downloads/photos (2)", false);
    manifest.publishedDestination = URL::fileURL("/home/ann/Downloads/photos é");
    manifest.placeholder = DownloadManifest::Placeholder{"photos (2)"};
    manifest.unreadable = {unreadableStandIn("/srv/photos", 1)};
    manifest.unrequestable = {"/srv/photos/bell\a.txt"};
    manifest.refused = {"/srv/photos/a\u00A0b.jpg"};
    manifest.missing = {"/srv/photos/gone?.jpg"};
    // What proves the items at a later start: a checkpoint's digest of a file's last durable bytes, a
    // folder's seal.
    manifest.entries[1].durableSample = sha256(std::string_view("the last bytes below 60"));
    manifest.entries[1].durableDigest.blocks = sha256(std::string_view("whole blocks"));
    manifest.entries[1].durableDigest.rest = sha256(std::string_view("the rest"));
    manifest.entries[1].leftStamp = KeptStamp{60, 1'797'316'942, 919'467'719};
    manifest.entries[0].seal = ItemSeal{S_IFDIR, 4096, 1'797'316'942, 919'467'719, std::nullopt};
    EXPECT_EQ(toJson(manifest)["entries"][1]["durableSample"],
              base64Encode(*manifest.entries[1].durableSample));
    EXPECT_EQ(toJson(manifest)["entries"][0]["seal"]["modifiedNanoseconds"], 919'467'719);
    const DownloadManifest decoded = decodeManifest(encodeManifest(manifest));
    EXPECT_EQ(decoded, manifest);
    // The space becomes %20, and the accented letter its two UTF-8 bytes, C3 A9, each
    // percent-encoded.
    EXPECT_EQ(toJson(manifest)["publishedDestination"], "file:///home/ann/Downloads/photos%20%C3%A9");
    EXPECT_EQ(toJson(manifest)["placeholder"]["name"], "photos (2)");
    const Json announced = toJson(manifest)["placeholder"];
    EXPECT_EQ(announced, (Json{{"name", "photos (2)"}})) << "announced before anything is made at the name";
    Json recorded = toJson(manifest);
    // The identity is written into the JSON by hand with just its two required numbers, so reading
    // is checked without relying on the writer.
    recorded["placeholder"]["identity"] = Json{{"device", 66306}, {"inode", 1240}};
    manifest.placeholder->identity = LocalIdentity{66306, 1240, std::nullopt, std::nullopt};
    EXPECT_EQ(downloadManifestFromJson(recorded), manifest) << "a placeholder recorded with its identity";
    EXPECT_EQ(decodeManifest(encodeManifest(manifest)), manifest);
}

TEST(DownloadManifestTests, TheStoredTextIsTheDocumentOfItsJsonForm) {
    DownloadManifest manifest = folderManifest();
    // Quotes, a backslash, a tab, a control character and non-ASCII letters: JSON requires the
    // first four kinds to be escaped inside a string. The space after \x01 also ends that escape,
    // which would otherwise take in following hex digits.
    manifest.entries[1].remotePath = "/srv/\"quoted\" back\\slash\ttab\x01 \u65e5\u672c";
    manifest.entries[1].version->modificationDate = Date{-1.5e-7};
    // The largest size shows that no digit is lost on the way, and 1e300 that a date far outside
    // any integer range still reads back equal.
    manifest.entries[2].version = RemoteFileVersion{std::numeric_limits<std::uint64_t>::max(), Date{1e300}};
    manifest.skipped.push_back("/srv/line\nbreak");
    manifest.restartEpoch = std::numeric_limits<std::uint64_t>::max();
    manifest.temporaryName = "photos.partial";
    manifest.placeholder = DownloadManifest::Placeholder{"photos \"\u65e5\""};
    manifest.refused = {"/srv/photos/\"a\u200Bb\""};
    manifest.missing = {"/srv/photos/\"gone\""};
    manifest.entries[1].durableSample = sha256(std::string_view("last bytes"));
    manifest.entries[1].durableDigest.rest = sha256(std::string_view("the rest"));
    manifest.entries[1].leftStamp = KeptStamp{60, -1, 0};
    manifest.entries[0].seal = ItemSeal{S_IFDIR, 0, -1, 0, std::nullopt};

    const std::string text = encodeManifest(manifest);
    // The two are compared as parsed documents, so a wrong escape or number in the text shows up
    // as a difference in value.
    EXPECT_EQ(json::parse(text), toJson(manifest));
    EXPECT_EQ(decodeManifest(text), manifest) << "dates survive exactly";
    // The line break put into a skipped path above must therefore appear as an escape, never as a
    // raw character.
    EXPECT_EQ(text.find('\n'), std::string::npos) << "one line";

    manifest.entries[1].version->modificationDate = Date{std::nan("")};
    EXPECT_THROW(encodeManifest(manifest), std::invalid_argument) << "never a number JSON cannot carry";
    // Clearing the date first makes sure that the next throw comes from the bad text and not from
    // the NaN again.
    manifest.entries[1].version->modificationDate.reset();
    // C3 opens a two-byte UTF-8 sequence, and its second byte is missing.
    manifest.skipped.push_back("\xC3");
    EXPECT_THROW(encodeManifest(manifest), std::invalid_argument) << "never text that is not UTF-8";
}

TEST(DownloadManifestTests, ReadingNeedsEveryAlwaysWrittenKeyAndIgnoresOthers) {
    const Json stored = toJson(folderManifest());
    Json extra = stored;
    // Unknown keys are added both at the top and inside an entry, since each level is read on its
    // own.
    extra["futureKey"] = 1;
    extra["entries"][1]["futureKey"] = true;
    EXPECT_EQ(downloadManifestFromJson(extra), downloadManifestFromJson(stored));

    for (const char* key : {"version", "jobID", "remotePath", "entries", "skipped"}) {
        // Every round starts from a fresh copy, so exactly one key is missing and the exception
        // can be laid to it.
        Json missing = stored;
        missing.erase(key);
        EXPECT_THROW(downloadManifestFromJson(missing), JsonDecodingError) << key;
    }
    for (const char* key : {"remotePath", "localComponents", "kind", "durableBytes", "listed", "complete"}) {
        Json missing = stored;
        missing["entries"][1].erase(key);
        EXPECT_THROW(downloadManifestFromJson(missing), JsonDecodingError) << key;
    }
    Json badKind = stored;
    badKind["entries"][1]["kind"] = "socket";
    EXPECT_THROW(downloadManifestFromJson(badKind), JsonDecodingError);
    EXPECT_THROW(decodeManifest(""), JsonDecodingError);
    // Text cut off before its closing brace must fail as a decoding error too, not as a parser's
    // exception of another type.
    EXPECT_THROW(decodeManifest("{\"version\":1"), JsonDecodingError);
}

// A manifest written while the stand-ins of unreadable items were kept among the skipped ones reads them as
// unreadable, so that the download's note does not call them links.
TEST(DownloadManifestTests, StandInsAmongTheSkippedReadAsUnreadable) {
    Json stored = toJson(folderManifest());
    const std::string first = "/srv/photos/\uFFFD1";
    const std::string second = "/srv/photos/sub/\uFFFD12";
    stored["skipped"] = Json{"/srv/photos/link", first, "/srv/photos/\uFFFDx", second, "/srv/photos/\uFFFD"};
    stored["unreadable"] = Json{first};
    const DownloadManifest read = downloadManifestFromJson(stored);
    EXPECT_EQ(read.skipped,
              (std::vector<std::string>{"/srv/photos/link", "/srv/photos/\uFFFDx", "/srv/photos/\uFFFD"}));
    EXPECT_EQ(read.unreadable, (std::vector<std::string>{first, second}));
    // The folder's trailing slash is not doubled: folder and number 12 give the same path as the
    // literal above.
    EXPECT_EQ(unreadableStandIn("/srv/photos/sub/", 12), second);
}

TEST(DownloadManifestTests, TotalsSaturateAndTheRootVersionDependsOnTheJobKind) {
    DownloadManifest folder = folderManifest();
    // The files add up to 100 + 5, and the root has no version to add.
    EXPECT_EQ(folder.expectedBytes(), 105u) << "only file entries with a version count";
    EXPECT_EQ(folder.durableBytes(), 60u);
    // A folder's root version is the total of its files and carries no date.
    EXPECT_EQ(folder.rootVersion(), (RemoteFileVersion{105, std::nullopt}));

    // Added to 105, this size would wrap around to 103 in 64 bits, so the sum has to stop at the
    // maximum.
    folder.entries.push_back(
        fileEntry("/srv/photos/huge", {"huge"},
                  RemoteFileVersion{std::numeric_limits<std::uint64_t>::max() - 1, std::nullopt}));
    // Likewise 60 plus the maximum would wrap to 59.
    folder.entries.back().durableBytes = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(folder.expectedBytes(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(folder.durableBytes(), std::numeric_limits<std::uint64_t>::max());

    DownloadManifest file;
    // A single file entry with no local components makes this a file job, whose root version is
    // the entry's own, date included.
    file.entries.push_back(fileEntry("/a", {}, RemoteFileVersion{7, Date{1}}));
    EXPECT_EQ(file.rootVersion(), (RemoteFileVersion{7, Date{1}}));
    file.entries.front().version.reset();
    // With no version recorded, the result is size 0 without a date rather than an error.
    EXPECT_EQ(file.rootVersion(), (RemoteFileVersion{0, std::nullopt}));
}

} // namespace
} // namespace quillmere
