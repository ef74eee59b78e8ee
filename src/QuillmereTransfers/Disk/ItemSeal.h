#pragma once

#include "QuillmereCore/Crypto.h"
#include "QuillmereCore/Json.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/stat.h>

namespace quillmere {

// What a local item showed at one moment, beside its inode number: its kind, size and modification time as
// the file system gives them, and for a file with data a digest of its last bytes. A file of someone else's
// that took the item's name, or its number, differs in one of them; a disk that numbers its items anew at
// each mount keeps all of them.
struct ItemSeal {
    // The bytes at the end of a file whose digest goes into a seal.
    static constexpr std::uint64_t sampleLength = 65'536;

    std::uint32_t type = 0; // the S_IFMT bits
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::optional<SHA256Digest> sample; // files with data, where it was read

    // The item open as `fd` (opened for real, never O_PATH); nullopt where it cannot be read whole.
    // `withSample`: the digest of a file's last bytes too.
    static std::optional<ItemSeal> of(int fd, bool withSample);
    // The digest of the last bytes below `length` of the file open as `fd` (sampleLength of them, or all when
    // fewer), as of() samples a file of that length; nullopt where they cannot be read whole.
    static std::optional<SHA256Digest> sampleBelow(int fd, std::uint64_t length);

    bool sameAttributes(const ItemSeal& other) const {
        return type == other.type && sameSize(other) && modifiedSeconds == other.modifiedSeconds &&
               modifiedNanoseconds == other.modifiedNanoseconds;
    }
    // The longest a disk was seen to go on changing a file's time after its writer let it go: fusefat writes
    // the time when its daemon lets the file go, after close() returned, and a seal may be read in between.
    static constexpr std::int64_t timeWrittenLaterLimit = 10; // seconds

    // Whether `now`, read with its sample from an item found after a remount, shows what this seal does:
    // the kind, size and last bytes, and the modification time within FAT's two-second step (a FAT disk
    // keeps no finer time across a mount than the even second below it).
    bool isKeptBy(const ItemSeal& now) const {
        return type == now.type && sameSize(now) && modifiedSeconds / 2 == now.modifiedSeconds / 2 &&
               sample == now.sample;
    }
    // isKeptBy, for a file whose time the disk may have written up to timeWrittenLaterLimit after this seal
    // was read (a file published since it was sealed).
    bool isKeptOnceWrittenBy(const ItemSeal& now) const {
        ItemSeal written = now;
        const std::int64_t later = now.modifiedSeconds - modifiedSeconds;
        if (later > 0 && later <= timeWrittenLaterLimit) {
            written.modifiedSeconds = modifiedSeconds;
        }
        return isKeptBy(written);
    }
    // A folder's size tells nothing of what it holds: ntfs-3g reports its index's size, which it changes
    // without a change of the folder's entries or time. Only a file's size counts.
    bool sameSize(const ItemSeal& other) const { return size == other.size || type == S_IFDIR; }

    friend bool operator==(const ItemSeal&, const ItemSeal&) = default;
};

// {"type": n, "size": n, "modifiedSeconds": n, "modifiedNanoseconds": n, "sample": "<Base64>"}; "sample" left
// out when absent.
Json toJson(const ItemSeal& seal);
ItemSeal itemSealFromJson(const Json& value, std::string_view context = "");
// A digest stored as Base64 text; JsonDecodingError for anything else.
SHA256Digest digestFromJson(const Json& value, std::string_view context = "");

} // namespace quillmere
