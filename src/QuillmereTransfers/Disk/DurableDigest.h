#pragma once

#include "QuillmereCore/Crypto.h"
#include "QuillmereCore/Json.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace quillmere {

// What a checkpoint records of every byte below a file's durable length, beside the digest of its last bytes
// (ItemSeal::sampleLength of them): the bytes in whole blocks of `blockLength` as a chain, where each link is
// the digest of the link before (32 zero bytes before the first) followed by the digest of its block, and the
// bytes past the last whole block by their own digest. A copy that goes on from a whole block goes on with
// the chain it recorded, without reading anything again; the check of a file reads it once, forwards.
//
// Either part is left out where nothing needs it: no chain below the first whole block, and no digest of the
// bytes past the last one where the last bytes' digest covers them all. A file of at most sampleLength bytes
// records nothing here, and a manifest written before this record existed is judged by the sample alone.
struct DurableDigest {
    // A copy's chunk: one link per durability point of a large file.
    static constexpr std::uint64_t blockLength = 2'097'152;

    std::optional<SHA256Digest> blocks;
    std::optional<SHA256Digest> rest;

    // Whether anything was recorded: a file with neither part is judged by its last bytes' digest alone.
    bool recordsAny() const { return blocks || rest; }

    // The link that follows `link` for a block whose digest is `block`.
    static SHA256Digest nextLink(const SHA256Digest& link, const SHA256Digest& block);
    // Whether the file open as `fd` holds at least `length` bytes whose whole blocks and rest show `record`
    // (the rest only where the record holds it). Read forwards once; false where it cannot be read whole.
    // `afterRead`, when given, hears the length of each part read, and may end the reading by throwing.
    static bool isShownBy(int fd, std::uint64_t length, const DurableDigest& record,
                          const std::function<void(std::uint64_t)>& afterRead = {});

    friend bool operator==(const DurableDigest&, const DurableDigest&) = default;
};

} // namespace quillmere
