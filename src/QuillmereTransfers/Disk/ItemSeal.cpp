/*
 * Captures the kind, size and modification time of the item behind an open descriptor, optionally
 * with a SHA-256 of its last bytes, and converts that seal to and from JSON. Capturing reports a
 * failed stat or read as nullopt, while decoding throws on malformed input. The digest decoder
 * also serves the seal's optional sample.
 */
#include "QuillmereTransfers/Disk/ItemSeal.h"

#include "QuillmereCore/DurableFile.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>
#include <system_error>
#include <vector>

namespace quillmere {

namespace {

// The last `length` bytes of a file of `size` bytes, read whole; nullopt when they cannot be.
std::optional<std::vector<std::uint8_t>> lastBytes(int fd, std::int64_t size, std::uint64_t length) {
    try {
        // The offset is unsigned, so `length` must not exceed `size`: with size 10 and length 4
        // the read starts at 6, but length 11 would wrap around.
        std::vector<std::uint8_t> bytes =
            readAt(fd, static_cast<std::uint64_t>(size) - length, static_cast<std::size_t>(length));
        if (bytes.size() != length) {
            return std::nullopt; // the file ends before
        }
        return bytes;
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

} // namespace

std::optional<ItemSeal> ItemSeal::of(int fd, bool withSample) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return std::nullopt;
    }
    ItemSeal seal;
    seal.type = status.st_mode & S_IFMT;
    seal.size = status.st_size;
    seal.modifiedSeconds = status.st_mtim.tv_sec;
    seal.modifiedNanoseconds = status.st_mtim.tv_nsec;
    if (withSample && S_ISREG(status.st_mode) && status.st_size > 0) {
        seal.sample = sampleBelow(fd, static_cast<std::uint64_t>(status.st_size));
        // A requested sample that cannot be read fails the whole seal, so a seal without one here
        // means an empty file or a non-regular item.
        if (!seal.sample) {
            return std::nullopt;
        }
    }
    return seal;
}

std::optional<SHA256Digest> ItemSeal::sampleBelow(int fd, std::uint64_t length) {
    // Files shorter than sampleLength are digested whole, which also keeps the read offset from
    // going below zero.
    const std::uint64_t sampled = std::min(length, sampleLength);
    const std::optional<std::vector<std::uint8_t>> bytes =
        lastBytes(fd, static_cast<std::int64_t>(length), sampled);
    if (!bytes) {
        return std::nullopt;
    }
    return sha256(bytes->data(), bytes->size());
}

Json toJson(const ItemSeal& seal) {
    Json object{{"type", seal.type},
                {"size", seal.size},
                {"modifiedSeconds", seal.modifiedSeconds},
                {"modifiedNanoseconds", seal.modifiedNanoseconds}};
    if (seal.sample) {
        object["sample"] = base64Encode(*seal.sample);
    }
    return object;
}

ItemSeal itemSealFromJson(const Json& value, std::string_view context) {
    json::expectObject(value, context);
    ItemSeal seal;
    const std::uint64_t type = json::field(value, "type", json::decodeUInt64);
    // Checked before narrowing, since 4294967296 would otherwise become type 0.
    if (type > UINT32_MAX) {
        throw JsonDecodingError("type out of range for " + std::string(context));
    }
    seal.type = static_cast<std::uint32_t>(type);
    seal.size = json::field(value, "size", json::decodeInt64);
    seal.modifiedSeconds = json::field(value, "modifiedSeconds", json::decodeInt64);
    seal.modifiedNanoseconds = json::field(value, "modifiedNanoseconds", json::decodeInt64);
    seal.sample = json::optionalField(value, "sample", digestFromJson);
    return seal;
}

SHA256Digest digestFromJson(const Json& value, std::string_view context) {
    const std::optional<Bytes> bytes = base64Decode(json::decodeString(value, context));
    SHA256Digest digest{};
    // The exact size matters: a longer value would overrun the fixed array in the copy below, and
    // a shorter one would leave trailing zeros.
    if (!bytes || bytes->size() != digest.size()) {
        throw JsonDecodingError("no digest in " + std::string(context));
    }
    std::copy(bytes->begin(), bytes->end(), digest.begin());
    return digest;
}

} // namespace quillmere
