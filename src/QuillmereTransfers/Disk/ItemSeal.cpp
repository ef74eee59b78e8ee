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
        const std::uint64_t length =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(status.st_size), sampleLength);
        const std::optional<std::vector<std::uint8_t>> sample = lastBytes(fd, status.st_size, length);
        if (!sample) {
            return std::nullopt;
        }
        seal.sample = sha256(sample->data(), sample->size());
    }
    return seal;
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
    if (type > UINT32_MAX) {
        throw JsonDecodingError("type out of range for " + std::string(context));
    }
    seal.type = static_cast<std::uint32_t>(type);
    seal.size = json::field(value, "size", json::decodeInt64);
    seal.modifiedSeconds = json::field(value, "modifiedSeconds", json::decodeInt64);
    seal.modifiedNanoseconds = json::field(value, "modifiedNanoseconds", json::decodeInt64);
    seal.sample = json::optionalField(value, "sample", [&](const Json& text, std::string_view where) {
        const std::optional<Bytes> bytes = base64Decode(json::decodeString(text, where));
        SHA256Digest digest{};
        if (!bytes || bytes->size() != digest.size()) {
            throw JsonDecodingError("sample is no digest in " + std::string(where));
        }
        std::copy(bytes->begin(), bytes->end(), digest.begin());
        return digest;
    });
    return seal;
}

} // namespace quillmere
