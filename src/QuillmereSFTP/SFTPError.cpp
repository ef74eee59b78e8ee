/*
 * Builds the SFTP layer's errors and their log text. The factories fix the case and pass its
 * number to the private constructor, which has describe() compose the text once. That stored text
 * backs what(), whose pointer therefore stays valid as long as the error object is unchanged.
 */
#include "QuillmereSFTP/SFTPError.h"

#include "QuillmereSFTP/SFTPPacket.h"

namespace quillmere {

namespace {

// The meaning of value depends on the case: a status code, packet type, length or version. An
// unsupportedVersion error with value 2 reads "SFTPError.unsupportedVersion(version=2)"; the last
// three cases ignore the value.
std::string describe(SFTPError::Case errorCase, std::uint32_t value) {
    const std::string family = "SFTPError.";
    switch (errorCase) {
    case SFTPError::Case::status:
        return family + "status=" + sftp::statusName(value);
    case SFTPError::Case::malformedPacket:
        return family + "malformedPacket(type=" + std::to_string(value) + ")";
    case SFTPError::Case::unexpectedReply:
        return family + "unexpectedReply(type=" + std::to_string(value) + ")";
    case SFTPError::Case::oversizedPacket:
        return family + "oversizedPacket(length=" + std::to_string(value) + ")";
    case SFTPError::Case::unsupportedVersion:
        return family + "unsupportedVersion(version=" + std::to_string(value) + ")";
    case SFTPError::Case::connectionClosed:
        return family + "connectionClosed";
    case SFTPError::Case::invalidHandle:
        return family + "invalidHandle";
    case SFTPError::Case::subsystemRefused:
        return family + "subsystemRefused";
    }
    // Reached only by a value outside the enumeration, since each case above returns.
    return family + "unknown";
}

} // namespace

SFTPError::SFTPError(Case errorCase, std::uint32_t value)
    : case_(errorCase), value_(value), text_(describe(errorCase, value)) {}

SFTPError SFTPError::status(std::uint32_t code) {
    return SFTPError(Case::status, code);
}
SFTPError SFTPError::malformedPacket(std::uint8_t type) {
    return SFTPError(Case::malformedPacket, type);
}
SFTPError SFTPError::unexpectedReply(std::uint8_t type) {
    return SFTPError(Case::unexpectedReply, type);
}
SFTPError SFTPError::oversizedPacket(std::uint32_t length) {
    return SFTPError(Case::oversizedPacket, length);
}
SFTPError SFTPError::unsupportedVersion(std::uint32_t version) {
    return SFTPError(Case::unsupportedVersion, version);
}

} // namespace quillmere
