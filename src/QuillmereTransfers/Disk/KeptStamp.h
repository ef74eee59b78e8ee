#pragma once

#include "QuillmereCore/Json.h"
#include "QuillmereTransfers/Disk/LocalFolder.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmere {

// A file's size and change time as a run left it. The change time moves with every write and every change
// of the file's attributes, and nobody can set it: where the disk keeps it to the nanosecond and across a
// mount, a file that shows the same one was not written since. A disk that keeps whole seconds (ext2, ext3,
// and ext4 with 128-byte inodes, which share ext4's type number) keeps the stamp through a rewrite of the
// same length within the same second; FAT and exFAT keep no change time at all; FUSE and network disks
// answer with a daemon's or a server's word, which the kernel keeps for a while. There it proves nothing,
// and the bytes are read instead: which kind a disk is, a probe shows (changeTimesProveIn).
struct KeptStamp {
    std::int64_t size = 0;
    std::int64_t changeSeconds = 0;
    std::int64_t changeNanoseconds = 0;

    // The file open as `fd` as it is now; nullopt where it cannot tell.
    static std::optional<KeptStamp> of(int fd);
    // Whether the disk of `folder` keeps change times that prove a file unwritten since its stamp. Probed
    // with an empty file of the engine's own, `probeName`, made in `folder` and removed again: its change
    // time must show nanoseconds (a disk that keeps whole seconds shows none), stay its own when the file's
    // modification time is set far back (FAT and exFAT drivers give the modification time as the change
    // time), and come from the kernel, not from a FUSE daemon or a server. False wherever the probe cannot
    // tell, and on a disk that keeps the probe's name already.
    static bool changeTimesProveIn(const LocalFolder& folder, std::string_view probeName);

    friend bool operator==(const KeptStamp&, const KeptStamp&) = default;
};

// {"size": n, "changeSeconds": n, "changeNanoseconds": n}
Json toJson(const KeptStamp& stamp);
KeptStamp keptStampFromJson(const Json& value, std::string_view context = "");

} // namespace quillmere
