/*
 * Converts a download's manifest to and from JSON text and derives byte totals from its entries.
 * encodeManifest builds the object through toJson, entry by entry; decodeManifest parses the text
 * and rebuilds the manifest through entryFromJson and the small decoders, which throw on values
 * they cannot take. Key names are spelled out on both sides, so a change to one in the writer
 * needs the same change in the reader.
 */
#include "QuillmereTransfers/DownloadManifest.h"

#include <limits>

namespace quillmere {

namespace {

// Unsigned addition wraps, and a wrapped sum is smaller than either operand: 2^64 - 10 plus 20
// gives 10, so the maximum is returned. Huge sizes from a listing or a manifest thus cannot turn
// into a small total.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

Json toJson(const DownloadManifest::Entry& entry) {
    Json object{{"remotePath", entry.remotePath}, {"localComponents", entry.localComponents},
                {"kind", rawValue(entry.kind)},   {"durableBytes", entry.durableBytes},
                {"listed", entry.listed},         {"complete", entry.complete}};
    // An unset value leaves its key out altogether, which is why entryFromJson reads version and
    // identity as optional fields.
    if (entry.version) {
        object["version"] = toJson(*entry.version);
    }
    if (entry.identity) {
        object["identity"] = toJson(*entry.identity);
    }
    return object;
}

RemoteEntryKind decodeKind(const Json& value, std::string_view context) {
    const std::string raw = json::decodeString(value, context);
    const std::optional<RemoteEntryKind> kind = remoteEntryKindFromRawValue(raw);
    // DownloadWorkArea::removeStagingFolder catches exactly this exception type to treat a
    // manifest as undecodable. A check added to the decoders should throw the same type, or that
    // removal fails instead.
    if (!kind) {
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

DownloadManifest::Entry entryFromJson(const Json& value) {
    json::expectObject(value, "entry");
    DownloadManifest::Entry entry;
    entry.remotePath = json::field(value, "remotePath", json::decodeString);
    entry.localComponents = json::field(value, "localComponents", decodeStrings);
    entry.kind = json::field(value, "kind", decodeKind);
    entry.version = json::optionalField(value, "version", remoteFileVersionFromJson);
    entry.identity = json::optionalField(value, "identity", localIdentityFromJson);
    entry.durableBytes = json::field(value, "durableBytes", json::decodeUInt64);
    entry.listed = json::field(value, "listed", json::decodeBool);
    entry.complete = json::field(value, "complete", json::decodeBool);
    return entry;
}

} // namespace

std::uint64_t DownloadManifest::expectedBytes() const {
    std::uint64_t total = 0;
    for (const Entry& entry : entries) {
        // Folders and files whose version is not known yet add nothing, so the total can grow as
        // versions are filled in.
        if (entry.kind == RemoteEntryKind::file && entry.version) {
            total = saturatingAdd(total, entry.version->byteCount);
        }
    }
    return total;
}

std::uint64_t DownloadManifest::durableBytes() const {
    std::uint64_t total = 0;
    for (const Entry& entry : entries) {
        total = saturatingAdd(total, entry.durableBytes);
    }
    return total;
}

// A single file answers with its own recorded version. Otherwise one is made up from the total
// size, with its second field unset: a folder with files of 300 and 200 bytes gives 500, and a
// manifest without entries gives 0.
RemoteFileVersion DownloadManifest::rootVersion() const {
    if (!entries.empty() && entries.front().kind == RemoteEntryKind::file && entries.front().version) {
        return *entries.front().version;
    }
    return RemoteFileVersion{expectedBytes(), std::nullopt};
}

Json toJson(const DownloadManifest& manifest) {
    Json entries = Json::array();
    // Order matters: the first entry is the root, and DownloadCheckpoints and DownloadWorkArea
    // address entries by their position.
    for (const DownloadManifest::Entry& entry : manifest.entries) {
        entries.push_back(toJson(entry));
    }
    Json object{{"version", manifest.version},
                {"jobID", json::encodeUUID(manifest.jobID)},
                {"remotePath", manifest.remotePath},
                {"entries", std::move(entries)},
                {"skipped", manifest.skipped}};
    // Unset must stay distinct from zero, because DownloadWorkArea::prepare starts the download
    // over when this differs from the job's value.
    if (manifest.restartEpoch) {
        object["restartEpoch"] = *manifest.restartEpoch;
    }
    if (manifest.plannedDestination) {
        object["plannedDestination"] = json::encodeURL(*manifest.plannedDestination);
    }
    if (manifest.publishedDestination) {
        object["publishedDestination"] = json::encodeURL(*manifest.publishedDestination);
    }
    // Its presence decides where the payload is looked for: in the destination folder under this
    // name, or in the staging folder when unset. An empty string would not mean the same.
    if (manifest.temporaryName) {
        object["temporaryName"] = *manifest.temporaryName;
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
    const Json& entries = json::expectArray(json::required(value, "entries"), "entries");
    manifest.entries.reserve(entries.size());
    for (const Json& entry : entries) {
        manifest.entries.push_back(entryFromJson(entry));
    }
    manifest.skipped = json::field(value, "skipped", decodeStrings);
    manifest.plannedDestination =
        json::optionalField(value, "plannedDestination",
                            [](const Json& url, std::string_view key) { return json::decodeURL(url, key); });
    manifest.publishedDestination =
        json::optionalField(value, "publishedDestination",
                            [](const Json& url, std::string_view key) { return json::decodeURL(url, key); });
    manifest.temporaryName = json::optionalField(value, "temporaryName", json::decodeString);
    return manifest;
}

// DownloadWorkArea::saveEncoded skips the write when this text equals the last one saved, so equal
// manifests should give equal text; anything that varies from call to call would force a durable
// write each time.
std::string encodeManifest(const DownloadManifest& manifest) {
    return json::serialize(toJson(manifest));
}

// Checks the form only. DownloadWorkArea::prepare compares the version, job and remote path and
// validates the local names before it uses the result.
DownloadManifest decodeManifest(std::string_view text) {
    return downloadManifestFromJson(json::parse(text));
}

} // namespace quillmere
