#include "QuillmereTransfers/Disk/LocalIdentity.h"

#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/FileDescriptor.h"
#include "QuillmereTransfers/Job/DownloadError.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/sysmacros.h>

namespace quillmere {

namespace {

constexpr unsigned identityMask = STATX_TYPE | STATX_INO | STATX_BTIME;
constexpr std::int64_t nanosecondsPerSecond = 1'000'000'000;

// statx of `name` relative to `folderFD` (`flags` as statx takes them): 0 or the error number.
int readAttributes(const IdentityAttributes& attributes, int folderFD, const char* name, int flags,
                   struct statx& status) {
    return attributes.statx(folderFD, name, flags | AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, identityMask,
                            status);
}

// Only files and folders are opened for their generation: opening a device or a pipe may act on it.
bool hasGenerationToAsk(const struct statx& status) {
    return S_ISREG(status.stx_mode) || S_ISDIR(status.stx_mode);
}

std::uint32_t decodeGeneration(const Json& value, std::string_view context) {
    const std::uint64_t number = json::decodeUInt64(value, context);
    if (number > std::numeric_limits<std::uint32_t>::max()) {
        throw JsonDecodingError("generation out of range for " + std::string(context));
    }
    return static_cast<std::uint32_t>(number);
}

} // namespace

LocalIdentity LocalIdentity::of(const URL& url, const IdentityAttributes& attributes) {
    const std::optional<std::string> path = url.fileSystemPath();
    if (!path) {
        throwSystemError(EINVAL, "identity of a non-file URL");
    }
    const std::optional<LocalIdentity> identity = ofItem(AT_FDCWD, *path, attributes);
    if (!identity) {
        throwSystemError(ENOENT, "statx");
    }
    return *identity;
}

std::optional<LocalIdentity> LocalIdentity::ofItem(int folderFD, std::string_view name,
                                                   const IdentityAttributes& attributes) {
    const std::string itemName(name);
    struct statx status {};
    if (const int error = readAttributes(attributes, folderFD, itemName.c_str(), 0, status); error != 0) {
        if (error == ENOENT) {
            return std::nullopt;
        }
        throwSystemError(error, "statx");
    }
    if (hasGenerationToAsk(status)) {
        // The generation and the attributes come from the one item opened, whatever happens at the name
        // meanwhile. O_PATH would not do: the request needs a descriptor opened for real.
        const FileDescriptor item(
            ::openat(folderFD, itemName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (item) {
            return ofDescriptor(item.get(), attributes);
        }
    }
    return of(status);
}

LocalIdentity LocalIdentity::ofDescriptor(int fd, const IdentityAttributes& attributes) {
    struct statx status {};
    if (const int error = readAttributes(attributes, fd, "", AT_EMPTY_PATH, status); error != 0) {
        throwSystemError(error, "statx");
    }
    return of(status, hasGenerationToAsk(status) ? attributes.generation(fd) : std::nullopt);
}

LocalIdentity LocalIdentity::of(const struct statx& status, std::optional<std::uint32_t> generation) {
    if (S_ISLNK(status.stx_mode)) {
        throw DownloadError::stagingChanged();
    }
    LocalIdentity identity{makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino, std::nullopt,
                           generation};
    if ((status.stx_mask & STATX_BTIME) != 0) {
        identity.birthTime = status.stx_btime.tv_sec * nanosecondsPerSecond + status.stx_btime.tv_nsec;
    }
    return identity;
}

bool LocalIdentity::matches(const LocalIdentity& current) const {
    return inode == current.inode &&
           (!generation || !current.generation || *generation == *current.generation) &&
           (!birthTime || !current.birthTime || *birthTime == *current.birthTime);
}

bool LocalIdentity::proves(const LocalIdentity& current) const {
    if (!matches(current)) {
        return false;
    }
    if (generation) {
        return current.generation.has_value();
    }
    // Recorded without a generation: on a file system that keeps none, or before generations were kept.
    // The birth time then decides. It is fooled only by an item born in the very clock step of the
    // recorded one, which must then have gone within the step it was made in: something else deleted the
    // engine's new item, and made another at the same name, in the few milliseconds after the engine made
    // it. Refusing instead would strand every partial download recorded before generations were kept.
    return birthTime && current.birthTime;
}

Json toJson(const LocalIdentity& identity) {
    Json object{{"device", identity.device}, {"inode", identity.inode}};
    if (identity.generation) {
        object["generation"] = *identity.generation;
    }
    if (identity.birthTime) {
        object["birthTime"] = *identity.birthTime;
    }
    return object;
}

LocalIdentity localIdentityFromJson(const Json& value, std::string_view context) {
    json::expectObject(value, context);
    return LocalIdentity{json::field(value, "device", json::decodeUInt64),
                         json::field(value, "inode", json::decodeUInt64),
                         json::optionalField(value, "birthTime", json::decodeInt64),
                         json::optionalField(value, "generation", decodeGeneration)};
}

} // namespace quillmere
