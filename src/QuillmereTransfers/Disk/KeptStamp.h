#pragma once

#include "QuillmereCore/Json.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmere {

// A file's size and change time as a run left it. The change time moves with every write and every change
// of the file's attributes, and nobody can set it: where the file system keeps it to the nanosecond and
// across a mount (ext4, XFS, Btrfs), a file that shows the same one was not written since. Elsewhere (FAT,
// exFAT, NTFS and sshfs through FUSE, network disks) it proves nothing, and the bytes are read instead.
struct KeptStamp {
    std::int64_t size = 0;
    std::int64_t changeSeconds = 0;
    std::int64_t changeNanoseconds = 0;

    // The file open as `fd` as it is now; nullopt where it cannot tell.
    static std::optional<KeptStamp> of(int fd);
    // Whether the file system of `fd` keeps change times that prove a file unwritten.
    static bool provesUnchanged(int fd);

    friend bool operator==(const KeptStamp&, const KeptStamp&) = default;
};

// {"size": n, "changeSeconds": n, "changeNanoseconds": n}
Json toJson(const KeptStamp& stamp);
KeptStamp keptStampFromJson(const Json& value, std::string_view context = "");

} // namespace quillmere
