/*
 * Recomputes a file's digests from its bytes and compares them with a record, holding at most one
 * block in memory. Whole blocks are folded through nextLink and only the final link is compared,
 * so a mismatch does not tell which block differs. The remainder is hashed by itself afterwards.
 */
#include "QuillmereTransfers/Disk/DurableDigest.h"

#include "QuillmereCore/DurableFile.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <vector>

namespace quillmere {

SHA256Digest DurableDigest::nextLink(const SHA256Digest& link, const SHA256Digest& block) {
    // Two 32-byte digests, link first; another order would no longer match recorded chains.
    std::uint8_t joined[64];
    std::memcpy(joined, link.data(), link.size());
    std::memcpy(joined + link.size(), block.data(), block.size());
    return sha256(joined, sizeof joined);
}

namespace {

// Reads exactly `length` bytes at `offset`; false at the file's end or an error.
bool readWhole(int fd, std::uint64_t offset, std::uint8_t* into, std::size_t length) {
    try {
        return readAt(fd, offset, into, length) == length;
    } catch (const std::system_error&) {
        // A read error counts as a mismatch, while what afterRead throws still reaches the caller.
        return false;
    }
}

} // namespace

bool DurableDigest::isShownBy(int fd, std::uint64_t length, const DurableDigest& record,
                              const std::function<void(std::uint64_t)>& afterRead) {
    // For a length of 5,000,000 this gives 2 whole blocks and a rest of 805,696 bytes.
    const std::uint64_t whole = length / blockLength;
    const std::uint64_t restLength = length % blockLength;
    if ((whole > 0) != record.blocks.has_value()) {
        return false;
    }
    (void)::posix_fadvise(fd, 0, static_cast<off_t>(length), POSIX_FADV_SEQUENTIAL);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(length, blockLength)));
    SHA256Digest link{};
    for (std::uint64_t block = 0; block < whole; ++block) {
        if (!readWhole(fd, block * blockLength, buffer.data(), blockLength)) {
            return false;
        }
        if (afterRead) {
            afterRead(blockLength);
        }
        link = nextLink(link, sha256(buffer.data(), blockLength));
    }
    if (record.blocks && link != *record.blocks) {
        return false;
    }
    // Bytes past the last whole block go unchecked here when the record has no digest for them.
    if (!record.rest) {
        return true;
    }
    if (restLength == 0 || !readWhole(fd, whole * blockLength, buffer.data(), restLength)) {
        return false;
    }
    if (afterRead) {
        afterRead(restLength);
    }
    return sha256(buffer.data(), restLength) == *record.rest;
}

} // namespace quillmere
