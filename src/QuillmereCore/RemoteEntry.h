#pragma once

#include "QuillmereCore/Date.h"
#include "QuillmereCore/Json.h"
#include "QuillmereCore/RemoteFileVersion.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

enum class RemoteEntryKind { file, directory, symbolicLink, other };

std::string_view rawValue(RemoteEntryKind kind);
std::optional<RemoteEntryKind> remoteEntryKindFromRawValue(std::string_view raw);

// One item of a remote folder as a client reports it. Lists and tables identify an entry by its path;
// equality covers every field, so two readings of one item with different sizes are unequal.
struct RemoteEntry {
    std::string name;
    std::string path;
    RemoteEntryKind kind = RemoteEntryKind::other;
    std::optional<std::uint64_t> byteCount;
    std::optional<Date> modificationDate;
    // True when the date comes from a listing that gives only an approximate time.
    bool dateIsApproximate = false;

    // The version that identifies the content: none without a size; an approximate date is left out.
    std::optional<RemoteFileVersion> fileVersion() const;

    // Texts compare by canonical equivalence.
    friend bool operator==(const RemoteEntry& a, const RemoteEntry& b);
};

Json toJson(const RemoteEntry& entry);
RemoteEntry remoteEntryFromJson(const Json& value, std::string_view context = "");

} // namespace quillmere

template <>
struct std::hash<quillmere::RemoteEntry> {
    std::size_t operator()(const quillmere::RemoteEntry& entry) const noexcept;
};
