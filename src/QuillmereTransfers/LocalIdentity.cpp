#include "QuillmereTransfers/LocalIdentity.h"

#include "QuillmereCore/DurableFile.h"
#include "QuillmereTransfers/DownloadError.h"

#include <cerrno>

namespace quillmere {

LocalIdentity LocalIdentity::of(const URL& url) {
    const std::optional<std::string> path = url.fileSystemPath();
    if (!path) {
        throwSystemError(EINVAL, "identity of a non-file URL");
    }
    struct stat status {};
    if (::lstat(path->c_str(), &status) != 0) {
        throwSystemError(errno, "lstat");
    }
    return of(status);
}

LocalIdentity LocalIdentity::of(const struct stat& status) {
    if (S_ISLNK(status.st_mode)) {
        throw DownloadError::stagingChanged();
    }
    return LocalIdentity{static_cast<std::uint64_t>(status.st_dev),
                         static_cast<std::uint64_t>(status.st_ino)};
}

Json toJson(const LocalIdentity& identity) {
    return Json{{"device", identity.device}, {"inode", identity.inode}};
}

LocalIdentity localIdentityFromJson(const Json& value, std::string_view context) {
    json::expectObject(value, context);
    return LocalIdentity{json::field(value, "device", json::decodeUInt64),
                         json::field(value, "inode", json::decodeUInt64)};
}

} // namespace quillmere
