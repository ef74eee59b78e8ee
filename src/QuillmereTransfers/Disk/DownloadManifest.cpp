#include "QuillmereTransfers/Disk/DownloadManifest.h"

#include "QuillmereCore/RemotePath.h"
#include "QuillmereCore/Unicode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace quillmere {

namespace {

// Unsigned addition wraps around, and a wrapped sum is smaller than either operand. Adding 5 to
// the maximum less 1 wraps to 3, which is below `a`, so the maximum is returned. Totals thus stay
// at the top instead of turning small.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

Json toJson(const DownloadManifest::Entry& entry) {
    Json object{{"remotePath", entry.remotePath}, {"localComponents", entry.localComponents},
                {"kind", rawValue(entry.kind)},   {"durableBytes", entry.durableBytes},
                {"listed", entry.listed},         {"complete", entry.complete}};
    // Absent optionals leave their key out altogether rather than storing null; entryFromJson
    // reads these through optionalField to match.
    if (entry.version) {
        object["version"] = toJson(*entry.version);
    }
    if (entry.identity) {
        object["identity"] = toJson(*entry.identity);
    }
    if (entry.durableSample) {
        object["durableSample"] = base64Encode(*entry.durableSample);
    }
    if (entry.durableDigest.blocks) {
        object["durableBlocks"] = base64Encode(*entry.durableDigest.blocks);
    }
    if (entry.durableDigest.rest) {
        object["durableRest"] = base64Encode(*entry.durableDigest.rest);
    }
    if (entry.leftStamp) {
        object["leftStamp"] = toJson(*entry.leftStamp);
    }
    if (entry.seal) {
        object["seal"] = toJson(*entry.seal);
    }
    return object;
}

RemoteEntryKind decodeKind(const Json& value, std::string_view context) {
    const std::string raw = json::decodeString(value, context);
    const std::optional<RemoteEntryKind> kind = remoteEntryKindFromRawValue(raw);
    if (!kind) {
        // An unknown kind fails the whole decoding: there is no fallback that would let an entry
        // be handled as the wrong kind of item.
        throw JsonDecodingError("unknown kind for " + std::string(context));
    }
    return *kind;
}

std::vector<std::string> decodeStrings(const Json& value, std::string_view context) {
    json::expectArray(value, context);
    std::vector<std::string> strings;
    strings.reserve(value.size());
    for (const Json& element : value) {
        strings.push_back(json::decodeString(element, context));
    }
    return strings;
}

// Shared by toJson() and encodeManifest(), so the two stored forms of these items cannot drift
// apart.
Json changedItemsToJson(const std::vector<DownloadManifest::ChangedItem>& items) {
    Json array = Json::array();
    for (const DownloadManifest::ChangedItem& item : items) {
        array.push_back(Json{{"localComponents", item.localComponents}, {"remotePath", item.remotePath}});
    }
    return array;
}

std::vector<DownloadManifest::ChangedItem> decodeChangedItems(const Json& value, std::string_view context) {
    json::expectArray(value, context);
    std::vector<DownloadManifest::ChangedItem> items;
    for (const Json& element : value) {
        json::expectObject(element, context);
        items.push_back({json::field(element, "localComponents", decodeStrings),
                         json::field(element, "remotePath", json::decodeString)});
    }
    return items;
}

// Members that the writers put down unconditionally are read with json::field, the ones they may
// leave out with json::optionalField. Making a member required here needs both writers to store it
// each time.
DownloadManifest::Entry entryFromJson(const Json& value) {
    json::expectObject(value, "entry");
    DownloadManifest::Entry entry;
    entry.remotePath = json::field(value, "remotePath", json::decodeString);
    entry.localComponents = json::field(value, "localComponents", decodeStrings);
    entry.kind = json::field(value, "kind", decodeKind);
    entry.version = json::optionalField(value, "version", remoteFileVersionFromJson);
    entry.identity = json::optionalField(value, "identity", localIdentityFromJson);
    entry.durableBytes = json::field(value, "durableBytes", json::decodeUInt64);
    entry.durableSample = json::optionalField(value, "durableSample", digestFromJson);
    // The two parts of the digest are stored under separate keys, and either may be present
    // without the other.
    entry.durableDigest.blocks = json::optionalField(value, "durableBlocks", digestFromJson);
    entry.durableDigest.rest = json::optionalField(value, "durableRest", digestFromJson);
    entry.leftStamp = json::optionalField(value, "leftStamp", keptStampFromJson);
    entry.seal = json::optionalField(value, "seal", itemSealFromJson);
    entry.listed = json::field(value, "listed", json::decodeBool);
    entry.complete = json::field(value, "complete", json::decodeBool);
    return entry;
}

Json toJson(const DownloadManifest::Placeholder& placeholder) {
    Json object{{"name", placeholder.name}};
    // Stored only when true; placeholderFromJson reads a missing key as false.
    if (placeholder.filling) {
        object["filling"] = true;
    }
    if (placeholder.identity) {
        object["identity"] = toJson(*placeholder.identity);
    }
    return object;
}

// U+FFFD, the replacement character, begins every stand-in's name.
constexpr std::string_view standInPrefix = "\xEF\xBF\xBD";

bool isUnreadableStandIn(std::string_view path) {
    // With no slash, rfind gives npos, and adding 1 wraps it to 0, so the whole path is taken as
    // the name.
    const std::string_view name = path.substr(path.rfind('/') + 1);
    if (!name.starts_with(standInPrefix) || name.size() == standInPrefix.size()) {
        return false;
    }
    const std::string_view digits = name.substr(standInPrefix.size());
    return digits.find_first_not_of("0123456789") == std::string_view::npos;
}

// A manifest written before unreadable items were kept apart holds their stand-ins among the skipped ones.
void separateUnreadableStandIns(DownloadManifest& manifest) {
    const auto standIns =
        std::stable_partition(manifest.skipped.begin(), manifest.skipped.end(),
                              [](const std::string& path) { return !isUnreadableStandIn(path); });
    for (auto standIn = standIns; standIn != manifest.skipped.end(); ++standIn) {
        if (std::find(manifest.unreadable.begin(), manifest.unreadable.end(), *standIn) ==
            manifest.unreadable.end()) {
            manifest.unreadable.push_back(std::move(*standIn));
        }
    }
    // Strings moved from above are still in this tail with unspecified contents, so the whole tail
    // has to go.
    manifest.skipped.erase(standIns, manifest.skipped.end());
}

DownloadManifest::Placeholder placeholderFromJson(const Json& value, std::string_view context) {
    json::expectObject(value, context);
    DownloadManifest::Placeholder placeholder;
    placeholder.name = json::field(value, "name", json::decodeString);
    placeholder.filling = json::optionalField(value, "filling", json::decodeBool).value_or(false);
    placeholder.identity = json::optionalField(value, "identity", localIdentityFromJson);
    return placeholder;
}

} // namespace

std::string unreadableStandIn(std::string_view folder, std::size_t n) {
    return RemotePath::child(std::string(standInPrefix) + std::to_string(n), folder);
}

std::uint64_t DownloadManifest::expectedBytes() const {
    std::uint64_t total = 0;
    for (const Entry& entry : entries) {
        // Folders, and files whose version is not known, add nothing, so the total may be less
        // than what will arrive.
        if (entry.kind == RemoteEntryKind::file && entry.version) {
            total = saturatingAdd(total, entry.version->byteCount);
        }
    }
    return total;
}

std::uint64_t DownloadManifest::durableBytes() const {
    std::uint64_t total = 0;
    for (const Entry& entry : entries) {
        // Counts the durable bytes of entries whatever their kind or version, unlike
        // expectedBytes(), so the two totals need not cover the same entries.
        total = saturatingAdd(total, entry.durableBytes);
    }
    return total;
}

RemoteFileVersion DownloadManifest::rootVersion() const {
    // A first entry that is a file with a version speaks for the whole download, date included.
    // Otherwise the result is the sum of the known file sizes, without a date.
    if (!entries.empty() && entries.front().kind == RemoteEntryKind::file && entries.front().version) {
        return *entries.front().version;
    }
    return RemoteFileVersion{expectedBytes(), std::nullopt};
}

// Document form of the manifest. Its keys, and the conditions for leaving one out, have to stay
// equal to those in encodeManifest().
Json toJson(const DownloadManifest& manifest) {
    Json entries = Json::array();
    for (const DownloadManifest::Entry& entry : manifest.entries) {
        entries.push_back(toJson(entry));
    }
    Json object{{"version", manifest.version},
                {"jobID", json::encodeUUID(manifest.jobID)},
                {"remotePath", manifest.remotePath},
                {"entries", std::move(entries)},
                {"skipped", manifest.skipped}};
    // This list and the four after it are stored only when they hold something, and a missing key
    // reads back as an empty list. `skipped` is written even when empty, because the reader
    // requires it.
    if (!manifest.unreadable.empty()) {
        object["unreadable"] = manifest.unreadable;
    }
    if (!manifest.unrequestable.empty()) {
        object["unrequestable"] = manifest.unrequestable;
    }
    if (!manifest.refused.empty()) {
        object["refused"] = manifest.refused;
    }
    if (!manifest.missing.empty()) {
        object["missing"] = manifest.missing;
    }
    if (!manifest.changedItems.empty()) {
        object["changedItems"] = changedItemsToJson(manifest.changedItems);
    }
    if (manifest.restartEpoch) {
        object["restartEpoch"] = *manifest.restartEpoch;
    }
    if (manifest.plannedDestination) {
        object["plannedDestination"] = json::encodeURL(*manifest.plannedDestination);
    }
    if (manifest.payloadSeal) {
        object["payloadSeal"] = toJson(*manifest.payloadSeal);
    }
    if (manifest.publishedDestination) {
        object["publishedDestination"] = json::encodeURL(*manifest.publishedDestination);
    }
    if (manifest.temporaryName) {
        object["temporaryName"] = *manifest.temporaryName;
    }
    if (manifest.placeholder) {
        object["placeholder"] = toJson(*manifest.placeholder);
    }
    return object;
}

DownloadManifest downloadManifestFromJson(const Json& value) {
    json::expectObject(value, "manifest");
    DownloadManifest manifest;
    manifest.version = json::field(value, "version", json::decodeInt64);
    manifest.jobID = json::field(value, "jobID", json::decodeUUID);
    manifest.remotePath = json::field(value, "remotePath", json::decodeString);
    manifest.restartEpoch = json::optionalField(value, "restartEpoch", json::decodeUInt64);
    // `entries` refers into `value`, so nothing is copied; the entries are decoded while `value`
    // is still alive.
    const Json& entries = json::expectArray(json::required(value, "entries"), "entries");
    manifest.entries.reserve(entries.size());
    for (const Json& entry : entries) {
        manifest.entries.push_back(entryFromJson(entry));
    }
    manifest.skipped = json::field(value, "skipped", decodeStrings);
    manifest.unreadable =
        json::optionalField(value, "unreadable", decodeStrings).value_or(std::vector<std::string>{});
    manifest.unrequestable =
        json::optionalField(value, "unrequestable", decodeStrings).value_or(std::vector<std::string>{});
    // Has to follow the reading of both `skipped` and `unreadable`: it moves paths from one to the
    // other, and assigning `unreadable` afterwards would drop the ones moved.
    separateUnreadableStandIns(manifest);
    manifest.refused =
        json::optionalField(value, "refused", decodeStrings).value_or(std::vector<std::string>{});
    manifest.missing =
        json::optionalField(value, "missing", decodeStrings).value_or(std::vector<std::string>{});
    manifest.changedItems = json::optionalField(value, "changedItems", decodeChangedItems)
                                .value_or(std::vector<DownloadManifest::ChangedItem>{});
    manifest.plannedDestination =
        json::optionalField(value, "plannedDestination",
                            [](const Json& url, std::string_view key) { return json::decodeURL(url, key); });
    manifest.payloadSeal = json::optionalField(value, "payloadSeal", itemSealFromJson);
    manifest.publishedDestination =
        json::optionalField(value, "publishedDestination",
                            [](const Json& url, std::string_view key) { return json::decodeURL(url, key); });
    manifest.temporaryName = json::optionalField(value, "temporaryName", json::decodeString);
    manifest.placeholder = json::optionalField(value, "placeholder", placeholderFromJson);
    return manifest;
}

namespace {

// Writes the stored form directly: the manifest is saved at every durability point and may hold tens of
// thousands of entries, so it is not built as a document tree first. Same keys and values as toJson.
class ManifestWriter {
public:
    // The JSON so far. The methods only append to it and do not check nesting, so the caller opens
    // and closes braces and brackets and places the commas between array elements.
    std::string text;

    void string(std::string_view value) {
        // JSON text has to be UTF-8. The check comes before the first byte is appended, and the
        // exception leaves encodeManifest() without returning any partial text.
        if (!unicode::isValidUTF8(value)) {
            throw std::invalid_argument("manifest text is not UTF-8");
        }
        static constexpr char hex[] = "0123456789abcdef";
        text += '"';
        for (const char c : value) {
            const auto byte = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                text += '\\';
                text += c;
            } else if (byte < 0x20) {
                text += "\\u00";
                text += hex[byte >> 4];
                text += hex[byte & 0x0F];
            } else {
                text += c;
            }
        }
        text += '"';
    }
    void number(std::uint64_t value) {
        // The longest value has 20 digits, so the buffer suffices and the error code of to_chars
        // needs no look. It writes no terminating zero, hence the append by range.
        char buffer[24];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
        text.append(buffer, end);
    }
    void number(std::int64_t value) {
        // The lowest value takes 20 characters with its minus sign, so this fits too.
        char buffer[24];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
        text.append(buffer, end);
    }
    void number(double value) {
        // JSON has no form for infinity or NaN; to_chars would write words that a parser rejects.
        if (!std::isfinite(value)) {
            throw std::invalid_argument("manifest number is not finite");
        }
        // Without a precision, to_chars picks the shortest text that reads back as the same
        // double, at most 24 characters, and it ignores the locale, so the decimal sign stays a
        // point.
        char buffer[32];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
        text.append(buffer, end);
    }
    void boolean(bool value) { text += value ? "true" : "false"; }
    // The key of the next member, with the comma before every member but the first.
    void key(std::string_view name, bool first = false) {
        if (!first) {
            text += ',';
        }
        // Written through string(), so keys are checked and escaped as values are.
        string(name);
        text += ':';
    }
    void strings(const std::vector<std::string>& values) {
        text += '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) {
                text += ',';
            }
            string(values[i]);
        }
        text += ']';
    }
    // Appends one entry as an object, with the members of toJson(entry). The first member passes
    // `first` to key(), here and in the nested objects; without it the object would begin with a
    // comma.
    void entry(const DownloadManifest::Entry& entry) {
        text += '{';
        key("remotePath", true);
        string(entry.remotePath);
        key("localComponents");
        strings(entry.localComponents);
        key("kind");
        string(rawValue(entry.kind));
        if (entry.version) {
            key("version");
            text += '{';
            key("byteCount", true);
            number(entry.version->byteCount);
            if (entry.version->modificationDate) {
                key("modificationDate");
                number(entry.version->modificationDate->timeIntervalSinceReferenceDate);
            }
            text += '}';
        }
        if (entry.identity) {
            key("identity");
            text += '{';
            key("device", true);
            number(entry.identity->device);
            key("inode");
            number(entry.identity->inode);
            if (entry.identity->generation) {
                key("generation");
                // The explicit type selects one of the three number() overloads; a narrower
                // integer would convert to each of them equally well and the call would not
                // compile.
                number(std::uint64_t{*entry.identity->generation});
            }
            if (entry.identity->birthTime) {
                key("birthTime");
                number(*entry.identity->birthTime);
            }
            text += '}';
        }
        // Written even when 0, because entryFromJson requires the key.
        key("durableBytes");
        number(entry.durableBytes);
        if (entry.durableSample) {
            key("durableSample");
            string(base64Encode(*entry.durableSample));
        }
        if (entry.durableDigest.blocks) {
            key("durableBlocks");
            string(base64Encode(*entry.durableDigest.blocks));
        }
        if (entry.durableDigest.rest) {
            key("durableRest");
            string(base64Encode(*entry.durableDigest.rest));
        }
        if (entry.leftStamp) {
            key("leftStamp");
            // Already serialized JSON, so it is appended as it is; passing it through string()
            // would store it as quoted text.
            text += json::serialize(toJson(*entry.leftStamp));
        }
        if (entry.seal) {
            // Small: written through the document form.
            key("seal");
            text += json::serialize(toJson(*entry.seal));
        }
        key("listed");
        boolean(entry.listed);
        key("complete");
        boolean(entry.complete);
        text += '}';
    }
};

} // namespace

std::string encodeManifest(const DownloadManifest& manifest) {
    ManifestWriter writer;
    // A starting guess to save reallocations, not a limit: 1000 entries reserve 200256 bytes, and
    // longer paths simply make the string grow.
    writer.text.reserve(256 + manifest.entries.size() * 200);
    writer.text += '{';
    writer.key("version", true);
    writer.number(manifest.version);
    writer.key("jobID");
    // Written without the json::encodeUUID that toJson() uses, so the two have to give the same
    // text; the reader decodes both with json::decodeUUID.
    writer.string(manifest.jobID.uuidString());
    writer.key("remotePath");
    writer.string(manifest.remotePath);
    // This key comes before the entries here and after them in toJson(). The reader looks members
    // up by key, so the order carries no meaning.
    if (manifest.restartEpoch) {
        writer.key("restartEpoch");
        writer.number(*manifest.restartEpoch);
    }
    writer.key("entries");
    writer.text += '[';
    for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
        if (i > 0) {
            writer.text += ',';
        }
        writer.entry(manifest.entries[i]);
    }
    writer.text += ']';
    writer.key("skipped");
    writer.strings(manifest.skipped);
    // The same conditions as in toJson(): empty lists are left out, and the reader fills in empty
    // ones.
    if (!manifest.unreadable.empty()) {
        writer.key("unreadable");
        writer.strings(manifest.unreadable);
    }
    if (!manifest.unrequestable.empty()) {
        writer.key("unrequestable");
        writer.strings(manifest.unrequestable);
    }
    if (!manifest.refused.empty()) {
        writer.key("refused");
        writer.strings(manifest.refused);
    }
    if (!manifest.missing.empty()) {
        writer.key("missing");
        writer.strings(manifest.missing);
    }
    if (!manifest.changedItems.empty()) {
        // Rare and small: written through the document form.
        writer.key("changedItems");
        writer.text += json::serialize(changedItemsToJson(manifest.changedItems));
    }
    if (manifest.plannedDestination) {
        writer.key("plannedDestination");
        // The plain URL text, which has to match what json::encodeURL stores, as json::decodeURL
        // reads either form.
        writer.string(manifest.plannedDestination->absoluteString());
    }
    if (manifest.payloadSeal) {
        // Small: written through the document form.
        writer.key("payloadSeal");
        writer.text += json::serialize(toJson(*manifest.payloadSeal));
    }
    if (manifest.publishedDestination) {
        writer.key("publishedDestination");
        writer.string(manifest.publishedDestination->absoluteString());
    }
    if (manifest.temporaryName) {
        writer.key("temporaryName");
        writer.string(*manifest.temporaryName);
    }
    if (manifest.placeholder) {
        // Rare and small: written through the document form.
        writer.key("placeholder");
        writer.text += json::serialize(toJson(*manifest.placeholder));
    }
    writer.text += '}';
    // A returned member is not moved by itself as a local variable is; without std::move the whole
    // text would be copied.
    return std::move(writer.text);
}

DownloadManifest decodeManifest(std::string_view text) {
    return downloadManifestFromJson(json::parse(text));
}

} // namespace quillmere
