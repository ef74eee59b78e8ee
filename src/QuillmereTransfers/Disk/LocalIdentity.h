#pragma once

#include "QuillmereCore/Json.h"
#include "QuillmereTransfers/Disk/IdentityAttributes.h"
#include "QuillmereTransfers/Job/URL.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/stat.h>

namespace quillmere {

// What the manifest records of a local item so that a partial download is recognised as the same item after
// renames, relaunches and crashes: its inode, and what tells the item apart from a later one that takes the
// same inode.
//
// An inode alone names a slot, not an item: a file system hands a freed inode number out again at once, so
// the next item made anywhere on it may carry the number of one just deleted. The inode generation (ext4,
// XFS, Btrfs) changes with every reuse. The birth time does too, but only from one clock step to the next
// (4 ms on ext4), so an inode freed and taken again within one step keeps it. Identities recorded before
// generations were kept, and those of file systems that keep neither, lack one or both.
//
// The device is recorded but never compared: it changes when a disk comes back (a USB disk plugged in again,
// an image on another loop device, Btrfs, which numbers its devices at mount time). The one file system an
// item must be on is the destination folder's, which ItemOwnership checks where it reads the item.
struct LocalIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Nanoseconds since 1970-01-01 00:00:00 UTC.
    std::optional<std::int64_t> birthTime;
    std::optional<std::uint32_t> generation;

    // The item at a file URL, without following a final symbolic link. The file system's error passes
    // unchanged (std::system_error, ENOENT when nothing is there); a symbolic link is
    // DownloadError stagingChanged. Changes nothing on disk.
    static LocalIdentity of(const URL& url,
                            const IdentityAttributes& attributes = IdentityAttributes::fileSystem());
    // The item `name` in the folder open as `folderFD`, not following a link; nullopt when nothing is there.
    // A file or folder is opened for reading (never written) to ask for its generation; other kinds, and an
    // item that cannot be opened, have none.
    static std::optional<LocalIdentity>
    ofItem(int folderFD, std::string_view name,
           const IdentityAttributes& attributes = IdentityAttributes::fileSystem());
    // The item open as `fd`.
    static LocalIdentity
    ofDescriptor(int fd, const IdentityAttributes& attributes = IdentityAttributes::fileSystem());
    // From attributes read without following a link, and the generation read from the same item; a link is
    // DownloadError stagingChanged.
    static LocalIdentity of(const struct statx& status,
                            std::optional<std::uint32_t> generation = std::nullopt);

    // Whether `current`, read from an item of the same file system now, may be the item this identity was
    // recorded from: the same inode, and the same generation and birth time where both carry one. Nothing is
    // written into, truncated or deleted on this alone.
    bool matches(const LocalIdentity& current) const;
    // Whether `current` certainly is that item: it matches, and both carry a generation or, where the
    // recorded identity has none, both carry a birth time. A recorded generation is proof on its file
    // system only against a generation: read without one, the item is not proven.
    bool proves(const LocalIdentity& current) const;
    // Whether it carries what tells a reused inode apart: a generation or a birth time. Where neither an
    // identity recorded nor one read now does, nothing about an item's number proves anything, not even a
    // different number (a disk that numbers its items anew at each mount).
    bool distinguishesReuse() const { return generation.has_value() || birthTime.has_value(); }

    // Equal values, every field included (a stored identity, not a comparison of items).
    friend bool operator==(const LocalIdentity&, const LocalIdentity&) = default;
};

// {"device": n, "inode": n, "generation": n, "birthTime": n}; device and inode required, the others left out
// when absent.
Json toJson(const LocalIdentity& identity);
LocalIdentity localIdentityFromJson(const Json& value, std::string_view context = "");

} // namespace quillmere
