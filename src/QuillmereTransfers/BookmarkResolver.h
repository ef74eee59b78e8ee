#pragma once

#include "QuillmereTransfers/TransferJob.h"
#include "QuillmereTransfers/URL.h"

#include <memory>

namespace quillmere {

// Turns a job's stored destination into a folder URL and opens access to it. Desktop Linux has no
// sandbox: the shipped resolver uses the destination's folder URL and grants access without a grant to
// end. A platform with scoped bookmarks would resolve the bookmark (without user interaction) instead.
class BookmarkResolver {
public:
    virtual ~BookmarkResolver() = default;

    // The folder of the destination. A resolution failure throws its own error.
    virtual URL resolve(const DownloadDestination& destination) = 0;
    // Starts access to the folder; true when the access must be ended with stopAccessing.
    virtual bool startAccessing(const URL& folder) = 0;
    virtual void stopAccessing(const URL& folder) noexcept = 0;

    // The folder URL as stored, with nothing to start or stop.
    static std::shared_ptr<BookmarkResolver> folderPath();
};

} // namespace quillmere
