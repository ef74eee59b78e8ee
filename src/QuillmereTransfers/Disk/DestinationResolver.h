#pragma once

#include "QuillmereTransfers/Job/TransferJob.h"
#include "QuillmereTransfers/Job/URL.h"

#include <memory>

namespace quillmere {

// Turns a job's stored destination into the folder it downloads into, and opens access to that folder for
// as long as the engine works in it. Here there is no sandbox: the shipped resolver (folderPath) takes the
// destination's folder URL and has no access to end, and new jobs store no bookmark. The interface keeps the
// way a platform with scoped folder grants would go: resolve the destination's stored bookmark without
// asking the user, and start and end access around each use.
class DestinationResolver {
public:
    virtual ~DestinationResolver() = default;

    // The folder of the destination. A resolution failure throws its own error.
    virtual URL resolve(const DownloadDestination& destination) = 0;
    // Starts access to the folder; true when the access must be ended with stopAccessing.
    virtual bool startAccessing(const URL& folder) = 0;
    virtual void stopAccessing(const URL& folder) noexcept = 0;

    // The folder URL as stored, with nothing to start or stop.
    static std::shared_ptr<DestinationResolver> folderPath();
};

} // namespace quillmere
