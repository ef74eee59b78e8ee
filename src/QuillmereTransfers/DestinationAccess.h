#pragma once

#include "QuillmereTransfers/DestinationResolver.h"
#include "QuillmereTransfers/TransferJob.h"
#include "QuillmereTransfers/URL.h"

#include <memory>

namespace quillmere {

// A job's destination folder made usable: resolved, with access started and known to be a folder. Access
// that was started ends with stop() or when the object goes, on success and on failure alike.
class DestinationAccess {
public:
    // Resolves through `resolver` (the folder path when null). A resolution error passes unchanged; a
    // folder that is missing or not a folder throws DownloadError invalidDestination with no access left
    // started.
    explicit DestinationAccess(const DownloadDestination& destination,
                               std::shared_ptr<DestinationResolver> resolver = nullptr);
    ~DestinationAccess();
    DestinationAccess(const DestinationAccess&) = delete;
    DestinationAccess& operator=(const DestinationAccess&) = delete;
    DestinationAccess(DestinationAccess&& other) noexcept;
    DestinationAccess& operator=(DestinationAccess&&) = delete;

    const URL& url() const { return url_; }
    // True while started access is held.
    bool scoped() const { return scoped_; }
    // Whether the folder still answers: it opens as a folder and its entries can be read from its disk. A
    // disk that went away (a FUSE daemon that ended, a stick pulled out) fails this even while the folder's
    // attributes are still cached.
    bool answers() const;
    // Ends started access; nothing otherwise. Safe to call more than once.
    void stop() noexcept;

private:
    std::shared_ptr<DestinationResolver> resolver_;
    URL url_;
    bool scoped_ = false;
};

} // namespace quillmere
