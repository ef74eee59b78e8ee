#pragma once

#include "QuillmereCore/Date.h"
#include "QuillmereCore/Json.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmere {

// What identifies the content of a remote file: its size and, when known exactly, its modification date.
struct RemoteFileVersion {
    std::uint64_t byteCount = 0;
    std::optional<Date> modificationDate;

    // Dates compare exactly: any fraction of a second makes two versions different.
    friend bool operator==(const RemoteFileVersion&, const RemoteFileVersion&) = default;
};

// {"byteCount": n, "modificationDate": seconds}; the date is left out when unknown.
Json toJson(const RemoteFileVersion& version);
RemoteFileVersion remoteFileVersionFromJson(const Json& value, std::string_view context = "");

} // namespace quillmere
