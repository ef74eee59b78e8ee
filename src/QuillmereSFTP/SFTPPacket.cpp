/*
 * Decodes and encodes the fields of SFTP packets, with integers in big-endian order and strings
 * behind a 32-bit length. On the reading side, every field goes through take(), which moves the
 * reader forward or marks it failed for good, so the larger readers are built from the smaller
 * ones. On the writing side, begin() reserves the length field, the field writers append behind
 * it, and finish() goes back to fill it in. A packet is therefore complete only after finish().
 */
#include "QuillmereSFTP/SFTPPacket.h"

#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace quillmere::sftp {

// The code is the index into the table, so the names must stay in the numeric order of StatusCode:
// 2 gives "SSH_FX_NO_SUCH_FILE", while 9 is past the end and gives "SSH_FX_9".
std::string statusName(std::uint32_t code) {
    static constexpr std::array<std::string_view, 9> names{
        "SSH_FX_OK",
        "SSH_FX_EOF",
        "SSH_FX_NO_SUCH_FILE",
        "SSH_FX_PERMISSION_DENIED",
        "SSH_FX_FAILURE",
        "SSH_FX_BAD_MESSAGE",
        "SSH_FX_NO_CONNECTION",
        "SSH_FX_CONNECTION_LOST",
        "SSH_FX_OP_UNSUPPORTED",
    };
    if (code < names.size()) {
        return std::string(names[code]);
    }
    return "SSH_FX_" + std::to_string(code);
}

// Failure is sticky: with 3 bytes left, a uint32() fails, and so does a byte() after it, although
// the 3 bytes stay in rest_. Callers check failed_ rather than an empty result, because a count of
// zero succeeds with an empty span.
std::span<const std::uint8_t> PacketReader::take(std::size_t count) {
    if (failed_ || count > rest_.size()) {
        failed_ = true;
        return {};
    }
    auto taken = rest_.first(count);
    rest_ = rest_.subspan(count);
    return taken;
}

std::optional<std::uint8_t> PacketReader::byte() {
    auto bytes = take(1);
    if (failed_) {
        return std::nullopt;
    }
    return bytes[0];
}

std::optional<std::uint32_t> PacketReader::uint32() {
    auto bytes = take(4);
    if (failed_) {
        return std::nullopt;
    }
    return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
           (std::uint32_t(bytes[2]) << 8) | std::uint32_t(bytes[3]);
}

// Both halves may be read before either is checked, since a failed first read makes the second
// fail too.
std::optional<std::uint64_t> PacketReader::uint64() {
    auto high = uint32();
    auto low = uint32();
    if (!high || !low) {
        return std::nullopt;
    }
    return (std::uint64_t(*high) << 32) | *low;
}

std::optional<std::span<const std::uint8_t>> PacketReader::string() {
    auto length = uint32();
    if (!length) {
        return std::nullopt;
    }
    auto bytes = take(*length);
    if (failed_) {
        return std::nullopt;
    }
    // A length of zero yields an empty span, which is distinct from the nullopt of a failed read.
    return bytes;
}

std::optional<std::string_view> PacketReader::text() {
    auto bytes = string();
    if (!bytes) {
        return std::nullopt;
    }
    return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// The fields carry no tags of their own, so they must be read in exactly this order, and each one
// flagged must be consumed for the next to start at the right byte.
std::optional<Attributes> PacketReader::attributes() {
    auto flags = uint32();
    if (!flags) {
        return std::nullopt;
    }
    Attributes result;
    if (*flags & attributeSize) {
        result.size = uint64();
        if (!result.size) {
            return std::nullopt;
        }
    }
    if (*flags & attributeUIDGID) {
        // Owner and group are not kept, only stepped over.
        if (!uint32() || !uint32()) {
            return std::nullopt;
        }
    }
    if (*flags & attributePermissions) {
        result.permissions = uint32();
        if (!result.permissions) {
            return std::nullopt;
        }
    }
    if (*flags & attributeAccessModificationTime) {
        result.accessTime = uint32();
        result.modificationTime = uint32();
        // Checking the second time covers both, as a failed first read leaves the reader failed.
        if (!result.modificationTime) {
            return std::nullopt;
        }
    }
    if (*flags & attributeExtended) {
        auto count = uint32();
        if (!count) {
            return std::nullopt;
        }
        // Each pair is at least two empty strings; a count the packet cannot hold fails at once instead
        // of looping four billion times.
        if (std::uint64_t(*count) * 8 > remaining()) {
            // No take() has failed here, so the flag is set by hand to make later reads fail as
            // well.
            failed_ = true;
            return std::nullopt;
        }
        for (std::uint32_t index = 0; index < *count; ++index) {
            if (!string() || !string()) {
                return std::nullopt;
            }
        }
    }
    return result;
}

// The start is kept as an index because appending may reallocate the buffer, which may already
// hold earlier packets.
void PacketWriter::begin(PacketType type) {
    start_ = output_.size();
    output_.insert(output_.end(), lengthFieldSize, 0);
    output_.push_back(static_cast<std::uint8_t>(type));
}

void PacketWriter::uint32(std::uint32_t value) {
    const std::array<std::uint8_t, 4> bytes{std::uint8_t(value >> 24), std::uint8_t(value >> 16),
                                            std::uint8_t(value >> 8), std::uint8_t(value)};
    output_.insert(output_.end(), bytes.begin(), bytes.end());
}

void PacketWriter::uint64(std::uint64_t value) {
    uint32(std::uint32_t(value >> 32));
    uint32(std::uint32_t(value));
}

void PacketWriter::string(std::span<const std::uint8_t> value) {
    // Checked before the prefix is written, so the size cast below cannot truncate.
    if (value.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("SFTP string too long");
    }
    uint32(std::uint32_t(value.size()));
    output_.insert(output_.end(), value.begin(), value.end());
}

void PacketWriter::string(std::string_view value) {
    string(std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

// The length counts the type byte and body but not its own four bytes: a type byte and one uint32
// give 5, stored as 00 00 00 05.
void PacketWriter::finish() {
    const std::size_t length = output_.size() - start_ - lengthFieldSize;
    if (length > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("SFTP packet too long");
    }
    const auto value = std::uint32_t(length);
    output_[start_] = std::uint8_t(value >> 24);
    output_[start_ + 1] = std::uint8_t(value >> 16);
    output_[start_ + 2] = std::uint8_t(value >> 8);
    output_[start_ + 3] = std::uint8_t(value);
}

// Consumes nothing, and the result leaves out the field itself: a value of 5 means the packet
// takes up 9 bytes of the buffer.
std::optional<std::uint32_t> peekPacketLength(std::span<const std::uint8_t> buffer) {
    if (buffer.size() < lengthFieldSize) {
        return std::nullopt;
    }
    return (std::uint32_t(buffer[0]) << 24) | (std::uint32_t(buffer[1]) << 16) |
           (std::uint32_t(buffer[2]) << 8) | std::uint32_t(buffer[3]);
}

} // namespace quillmere::sftp
