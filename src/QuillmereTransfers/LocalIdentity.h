#pragma once

#include "QuillmereCore/Json.h"
#include "QuillmereTransfers/URL.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/stat.h>

namespace quillmere {

// What the manifest records of a local item so that a partial download is recognised as the same item after
// renames, relaunches and crashes: its device and inode, and when it was made.
//
// A device and inode alone name a slot, not an item: a file system hands a freed inode number out again at
// once, so the next item made anywhere on it may carry the number of one just deleted. The birth time tells
// the two apart. Identities recorded before it was kept, and those of file systems that keep none, have no
// birth time; such an identity still recognises its item, but never proves it (see proves()).
struct LocalIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Nanoseconds since 1970-01-01 00:00:00 UTC.
    std::optional<std::int64_t> birthTime;

    // The item at a file URL, without following a final symbolic link. The file system's error passes
    // unchanged (std::system_error, ENOENT when nothing is there); a symbolic link is
    // DownloadError stagingChanged. Changes nothing on disk.
    static LocalIdentity of(const URL& url);
    // The item `name` in the folder open as `folderFD`, not following a link; nullopt when nothing is there.
    static std::optional<LocalIdentity> ofItem(int folderFD, std::string_view name);
    // The item open as `fd`.
    static LocalIdentity ofDescriptor(int fd);
    // From attributes read without following a link; a link is DownloadError stagingChanged.
    static LocalIdentity of(const struct statx& status);

    // Whether `current`, read from an item now, is the item this identity was recorded from as far as can be
    // told: the same device and inode and, where both carry one, the same birth time. Enough to go on
    // working with an item; not enough to delete one.
    bool matches(const LocalIdentity& current) const;
    // Whether `current` certainly is that item: it matches and both carry a birth time. Nothing is ever
    // deleted on less.
    bool proves(const LocalIdentity& current) const;

    // Equal values, birth time included (a stored identity, not a comparison of items).
    friend bool operator==(const LocalIdentity&, const LocalIdentity&) = default;
};

// {"device": n, "inode": n, "birthTime": n}; device and inode required, birthTime left out when absent.
Json toJson(const LocalIdentity& identity);
LocalIdentity localIdentityFromJson(const Json& value, std::string_view context = "");

} // namespace quillmere
