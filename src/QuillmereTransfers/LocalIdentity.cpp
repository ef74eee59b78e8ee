/*
 * Reads what identifies a local item from statx, compares two such readings and converts them to
 * and from JSON. The lookups by URL, by name in an open folder and by descriptor go through
 * readAttributes and end in the overload taking a statx, which rejects symbolic links and fills
 * the birth time when there is one. matches() and proves() then compare a recorded identity with a
 * fresh one.
 */
#include "QuillmereTransfers/LocalIdentity.h"

#include "QuillmereCore/DurableFile.h"
#include "QuillmereTransfers/DownloadError.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/sysmacros.h>

namespace quillmere {

namespace {

// The type is requested because the link check reads stx_mode.
constexpr unsigned identityMask = STATX_TYPE | STATX_INO | STATX_BTIME;
constexpr std::int64_t nanosecondsPerSecond = 1'000'000'000;

// statx of `name` relative to `folderFD` (`flags` as statx takes them); false, with errno set, on failure.
bool readAttributes(int folderFD, const char* name, int flags, struct statx& status) {
    return ::statx(folderFD, name, flags | AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, identityMask,
                   &status) == 0;
}

} // namespace

LocalIdentity LocalIdentity::of(const URL& url) {
    const std::optional<std::string> path = url.fileSystemPath();
    if (!path) {
        throwSystemError(EINVAL, "identity of a non-file URL");
    }
    struct statx status {};
    if (!readAttributes(AT_FDCWD, path->c_str(), 0, status)) {
        throwSystemError(errno, "statx");
    }
    return of(status);
}

std::optional<LocalIdentity> LocalIdentity::ofItem(int folderFD, std::string_view name) {
    struct statx status {};
    // The string copy supplies the terminating null that statx needs and a string_view need not
    // have.
    if (!readAttributes(folderFD, std::string(name).c_str(), 0, status)) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throwSystemError(errno, "statx");
    }
    return of(status);
}

LocalIdentity LocalIdentity::ofDescriptor(int fd) {
    struct statx status {};
    // With AT_EMPTY_PATH the empty name means the descriptor itself, so a rename does not matter.
    if (!readAttributes(fd, "", AT_EMPTY_PATH, status)) {
        throwSystemError(errno, "statx");
    }
    return of(status);
}

LocalIdentity LocalIdentity::of(const struct statx& status) {
    if (S_ISLNK(status.stx_mode)) {
        throw DownloadError::stagingChanged();
    }
    LocalIdentity identity{makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino, std::nullopt};
    // The file system may not supply a birth time; stx_mask tells whether stx_btime holds one. 2 s
    // and 5 ns become 2000000005.
    if ((status.stx_mask & STATX_BTIME) != 0) {
        identity.birthTime = status.stx_btime.tv_sec * nanosecondsPerSecond + status.stx_btime.tv_nsec;
    }
    return identity;
}

bool LocalIdentity::matches(const LocalIdentity& current) const {
    // A birth time missing on either side cannot contradict, so device and inode then decide
    // alone.
    return device == current.device && inode == current.inode &&
           (!birthTime || !current.birthTime || *birthTime == *current.birthTime);
}

bool LocalIdentity::proves(const LocalIdentity& current) const {
    return birthTime && current.birthTime && matches(current);
}

Json toJson(const LocalIdentity& identity) {
    Json object{{"device", identity.device}, {"inode", identity.inode}};
    if (identity.birthTime) {
        object["birthTime"] = *identity.birthTime;
    }
    return object;
}

LocalIdentity localIdentityFromJson(const Json& value, std::string_view context) {
    json::expectObject(value, context);
    return LocalIdentity{json::field(value, "device", json::decodeUInt64),
                         json::field(value, "inode", json::decodeUInt64),
                         json::optionalField(value, "birthTime", json::decodeInt64)};
}

} // namespace quillmere
