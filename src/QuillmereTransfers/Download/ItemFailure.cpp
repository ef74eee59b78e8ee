/*
 * Adds the item's path to a permission denial met below the download's root, and hands back the
 * same exception pointer in the other cases.
 */
#include "QuillmereTransfers/Download/ItemFailure.h"

#include "QuillmereCore/RemoteError.h"
#include "QuillmereTransfers/Job/DeniedItemError.h"

namespace quillmere {

std::string pathWithinDownload(const DownloadManifest& manifest, std::size_t index) {
    const std::string& root = manifest.entries.front().remotePath;
    const std::string& path = manifest.entries[index].remotePath;
    // The closing slash keeps a sibling from matching: under root "/data", "/data/x" gives "x" but
    // "/database/x" does not match.
    const std::string prefix = root.ends_with('/') ? root : root + "/";
    if (path.starts_with(prefix)) {
        return path.substr(prefix.size());
    }
    // A path outside the root's prefix, or the root itself, is named by its local components
    // instead.
    std::string joined;
    for (const std::string& component : manifest.entries[index].localComponents) {
        joined += (joined.empty() ? "" : "/") + component;
    }
    return joined;
}

std::exception_ptr itemFailure(const std::exception_ptr& error, const DownloadManifest& manifest,
                               std::size_t index) {
    if (index == 0) {
        return error;
    }
    try {
        // Needs a non-null error, as there must be an exception to rethrow.
        std::rethrow_exception(error);
    } catch (const RemoteError& caught) {
        if (caught.errorCase() == RemoteError::Case::permissionDenied) {
            return std::make_exception_ptr(DeniedItemError(caught, pathWithinDownload(manifest, index)));
        }
    } catch (...) {
    }
    return error;
}

} // namespace quillmere
