/*
 * Builds a RemoteEntry from the attributes a server sent. remoteEntry() relies on the two helpers
 * above it, and attributes the server left out give a kind of other or an empty date, not an
 * error.
 */
#include "QuillmereSFTP/SFTPEntryConversion.h"

namespace quillmere {

namespace {

constexpr std::uint32_t fileTypeMask = 0xF000;
constexpr std::uint32_t regularFileType = 0x8000;
constexpr std::uint32_t directoryType = 0x4000;
constexpr std::uint32_t symbolicLinkType = 0xA000;

} // namespace

RemoteEntryKind remoteEntryKind(const sftp::Attributes& attributes) {
    if (!attributes.permissions) {
        return RemoteEntryKind::other;
    }
    // The masked bits are compared as one value: 0x81A4 gives 0x8000, a file. Testing single bits
    // would fail, because the link type 0xA000 contains the bit of 0x8000.
    switch (*attributes.permissions & fileTypeMask) {
    case regularFileType:
        return RemoteEntryKind::file;
    case directoryType:
        return RemoteEntryKind::directory;
    case symbolicLinkType:
        return RemoteEntryKind::symbolicLink;
    default:
        return RemoteEntryKind::other;
    }
}

std::optional<Date> modificationDate(const sftp::Attributes& attributes) {
    if (!attributes.modificationTime) {
        return std::nullopt;
    }
    return Date::fromUnixSeconds(double(*attributes.modificationTime));
}

RemoteEntry remoteEntry(std::string name, std::string path, const sftp::Attributes& attributes) {
    RemoteEntry entry;
    entry.name = std::move(name);
    entry.path = std::move(path);
    entry.kind = remoteEntryKind(attributes);
    entry.byteCount = attributes.size;
    entry.modificationDate = modificationDate(attributes);
    entry.dateIsApproximate = false;
    return entry;
}

} // namespace quillmere
