/*
 * Compares and hashes remote entries and converts them to and from JSON. One table maps entry
 * kinds to their stored text in both directions, so writing and reading agree. Equality and the
 * hash must stay in step: entries that compare equal have to hash alike.
 */
#include "QuillmereCore/RemoteEntry.h"

#include "QuillmereCore/Hashing.h"
#include "QuillmereCore/Unicode.h"

#include <array>

namespace quillmere {

namespace {

// These texts are the stored form. Changing one makes JSON written with the old text fail to
// decode.
constexpr std::array<std::pair<RemoteEntryKind, std::string_view>, 4> kindTable{{
    {RemoteEntryKind::file, "file"},
    {RemoteEntryKind::directory, "directory"},
    {RemoteEntryKind::symbolicLink, "symbolicLink"},
    {RemoteEntryKind::other, "other"},
}};

// Has the value-and-context shape that json::field calls, so it can be passed as a decoder.
// Unknown text throws instead of turning into the kind other.
RemoteEntryKind decodeKind(const Json& value, std::string_view context) {
    auto kind = remoteEntryKindFromRawValue(json::decodeString(value, context));
    if (!kind) {
        throw JsonDecodingError("unknown entry kind at " + std::string(context));
    }
    return *kind;
}

} // namespace

std::string_view rawValue(RemoteEntryKind kind) {
    for (const auto& [candidate, raw] : kindTable) {
        if (candidate == kind) {
            return raw;
        }
    }
    // Reached only by a kind without a table row, which would then be written as "other" and read
    // back as that kind.
    return "other";
}

std::optional<RemoteEntryKind> remoteEntryKindFromRawValue(std::string_view raw) {
    for (const auto& [kind, candidate] : kindTable) {
        if (candidate == raw) {
            return kind;
        }
    }
    return std::nullopt;
}

std::optional<RemoteFileVersion> RemoteEntry::fileVersion() const {
    if (!byteCount) {
        return std::nullopt;
    }
    // A size of 10 with an approximate date gives a version of 10 and no date, so an imprecise
    // time is not taken as part of the content's identity.
    return RemoteFileVersion{*byteCount, dateIsApproximate ? std::nullopt : modificationDate};
}

bool operator==(const RemoteEntry& a, const RemoteEntry& b) {
    return unicode::canonicallyEqual(a.name, b.name) && unicode::canonicallyEqual(a.path, b.path) &&
           a.kind == b.kind && a.byteCount == b.byteCount && a.modificationDate == b.modificationDate &&
           a.dateIsApproximate == b.dateIsApproximate;
}

Json toJson(const RemoteEntry& entry) {
    Json object = Json::object();
    object["name"] = entry.name;
    object["path"] = entry.path;
    object["kind"] = std::string(rawValue(entry.kind));
    // Size and date are left out when absent, so a size of 0 is written as 0 and stays distinct
    // from an unknown one.
    if (entry.byteCount) {
        object["byteCount"] = *entry.byteCount;
    }
    if (entry.modificationDate) {
        object["modificationDate"] = json::encodeDate(*entry.modificationDate);
    }
    object["dateIsApproximate"] = entry.dateIsApproximate;
    return object;
}

// The context describes the whole value only; errors about a member are reported under that
// member's key. A missing name, path or kind throws.
RemoteEntry remoteEntryFromJson(const Json& value, std::string_view context) {
    json::expectObject(value, context);
    RemoteEntry entry;
    entry.name = json::field(value, "name", json::decodeString);
    entry.path = json::field(value, "path", json::decodeString);
    entry.kind = json::field(value, "kind", decodeKind);
    entry.byteCount = json::optionalField(value, "byteCount", json::decodeUInt64);
    entry.modificationDate = json::optionalField(value, "modificationDate", json::decodeDate);
    // A missing or null flag reads as false, though toJson always writes it.
    entry.dateIsApproximate =
        json::optionalField(value, "dateIsApproximate", json::decodeBool).value_or(false);
    return entry;
}

} // namespace quillmere

std::size_t
std::hash<quillmere::RemoteEntry>::operator()(const quillmere::RemoteEntry& entry) const noexcept {
    std::size_t seed = 0;
    // Equality accepts canonically equivalent spellings, so the texts need a hash that does too,
    // not one over their raw bytes.
    quillmere::hashCombineText(seed, entry.name);
    quillmere::hashCombineText(seed, entry.path);
    quillmere::hashCombine(seed, static_cast<int>(entry.kind));
    quillmere::hashCombine(seed, entry.byteCount.value_or(0));
    // An absent size was mixed in as 0 above; the presence flag tells it apart from a real size of
    // 0. The date is handled the same way.
    quillmere::hashCombine(seed, entry.byteCount.has_value());
    quillmere::hashCombine(
        seed, entry.modificationDate ? entry.modificationDate->timeIntervalSinceReferenceDate : 0.0);
    quillmere::hashCombine(seed, entry.modificationDate.has_value());
    quillmere::hashCombine(seed, entry.dateIsApproximate);
    return seed;
}
