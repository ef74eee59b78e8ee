#pragma once

#include "QuillmereCore/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quillmere {

// SFTP version 3 on the wire: packet types, status codes, attribute flags, and the reader and writer of
// packet bodies. Replies are parsed where they lie in the receive buffer; nothing here allocates except
// the writer's own buffer.
namespace sftp {

inline constexpr std::uint32_t protocolVersion = 3;

// Every packet is a 32-bit length followed by that many bytes: the type byte and the body.
inline constexpr std::size_t lengthFieldSize = 4;
// The largest packet accepted from a server. Reads ask for at most maximumReadLength bytes, so a DATA
// reply fits with room to spare; a NAME batch of a listing is far smaller. Anything longer is refused
// before a byte of it is buffered.
inline constexpr std::uint32_t maximumPacketLength = 1024 * 1024 + 4096;
inline constexpr std::uint32_t maximumReadLength = 1024 * 1024;
// The longest read every server answers whole short of a file's end: the protocol's drafts have every server
// take packets of 34,000 bytes. Servers cut longer reads short as they please (some at exactly this length).
inline constexpr std::uint32_t wholeReadLength = 32 * 1024;

// The extension through which a server states the longest read it answers whole, among other limits; its
// reply is four 64-bit counts: packet, read and write lengths, and open handles.
inline constexpr std::string_view limitsExtension = "limits@openssh.com";

enum class PacketType : std::uint8_t {
    init = 1,
    version = 2,
    open = 3,
    close = 4,
    read = 5,
    lstat = 7,
    fstat = 8,
    opendir = 11,
    readdir = 12,
    realpath = 16,
    stat = 17,
    status = 101,
    handle = 102,
    data = 103,
    name = 104,
    attrs = 105,
    extended = 200,
    extendedReply = 201,
};

enum class StatusCode : std::uint32_t {
    ok = 0,
    eof = 1,
    noSuchFile = 2,
    permissionDenied = 3,
    failure = 4,
    badMessage = 5,
    noConnection = 6,
    connectionLost = 7,
    operationUnsupported = 8,
};

// The name of a status code as the protocol names it ("SSH_FX_NO_SUCH_FILE"); codes beyond version 3
// read "SSH_FX_<number>".
std::string statusName(std::uint32_t code);

inline constexpr std::uint32_t openRead = 0x00000001;

inline constexpr std::uint32_t attributeSize = 0x00000001;
inline constexpr std::uint32_t attributeUIDGID = 0x00000002;
inline constexpr std::uint32_t attributePermissions = 0x00000004;
inline constexpr std::uint32_t attributeAccessModificationTime = 0x00000008;
inline constexpr std::uint32_t attributeExtended = 0x80000000;

// The attributes of a STAT reply or of a directory entry: only what the server sent is present.
struct Attributes {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> accessTime;       // seconds since 1970, when times were sent
    std::optional<std::uint32_t> modificationTime; // seconds since 1970, when times were sent

    friend bool operator==(const Attributes&, const Attributes&) = default;
};

// Reads the fields of one packet body in order. Every read checks the remaining length; a short or
// inconsistent body makes the reader fail (ok() turns false) instead of reading past the packet.
class PacketReader {
public:
    explicit PacketReader(std::span<const std::uint8_t> body) : rest_(body) {}

    std::optional<std::uint8_t> byte();
    std::optional<std::uint32_t> uint32();
    std::optional<std::uint64_t> uint64();
    // A length-prefixed string as a view into the packet.
    std::optional<std::span<const std::uint8_t>> string();
    std::optional<std::string_view> text();
    std::optional<Attributes> attributes();

    std::size_t remaining() const { return rest_.size(); }
    bool atEnd() const { return rest_.empty(); }

private:
    std::span<const std::uint8_t> take(std::size_t count);

    std::span<const std::uint8_t> rest_;
    bool failed_ = false;
};

// Builds request packets into one growing buffer, so a batch of requests goes out in a single write.
class PacketWriter {
public:
    explicit PacketWriter(Bytes& output) : output_(output) {}

    // Starts a packet of the given type; finish() fills in its length.
    void begin(PacketType type);
    void uint32(std::uint32_t value);
    void uint64(std::uint64_t value);
    void string(std::span<const std::uint8_t> value);
    void string(std::string_view value);
    void finish();

private:
    Bytes& output_;
    std::size_t start_ = 0;
};

// Reads the length field at the front of `buffer`: nullopt when fewer than four bytes are there.
std::optional<std::uint32_t> peekPacketLength(std::span<const std::uint8_t> buffer);

} // namespace sftp
} // namespace quillmere
