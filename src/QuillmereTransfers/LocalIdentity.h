#pragma once

#include "QuillmereCore/Json.h"
#include "QuillmereTransfers/URL.h"

#include <cstdint>
#include <string_view>
#include <sys/stat.h>

namespace quillmere {

// The device and inode of a local item: what the manifest records so that a partial download is recognised
// as the same item after renames, relaunches and crashes.
struct LocalIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    // The item at a file URL, without following a final symbolic link. The file system's error passes
    // unchanged (std::system_error, ENOENT when nothing is there); a symbolic link is
    // DownloadError stagingChanged. Changes nothing on disk.
    static LocalIdentity of(const URL& url);
    // From attributes read without following a link; a link is DownloadError stagingChanged.
    static LocalIdentity of(const struct stat& status);

    friend bool operator==(const LocalIdentity&, const LocalIdentity&) = default;
};

// {"device": n, "inode": n}, both required.
Json toJson(const LocalIdentity& identity);
LocalIdentity localIdentityFromJson(const Json& value, std::string_view context = "");

} // namespace quillmere
