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

    // Whether `found` may be the content this version names: the same byte count and, where this version
    // knows its date, the same date. A version without one (from a listing whose dates are approximate) can
    // tell a file by its size alone, so it admits any date; `found` then is the better record of the file.
    bool admits(const RemoteFileVersion& found) const {
        return byteCount == found.byteCount &&
               (!modificationDate || modificationDate == found.modificationDate);
    }
};

// {"byteCount": n, "modificationDate": seconds}; the date is left out when unknown.
Json toJson(const RemoteFileVersion& version);
RemoteFileVersion remoteFileVersionFromJson(const Json& value, std::string_view context = "");

} // namespace quillmere
