#pragma once

#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereTransfers/Download/DownloadProgress.h"
#include "QuillmereTransfers/Job/TransferJob.h"

#include <memory>
#include <stop_token>

namespace quillmere {

class DownloadWorker;

// What the coordinator needs of a download engine: run one attempt of a job to its end. A stop request must
// end the attempt promptly (with CancellationError or the error of a cut call). Runs on the attempt's own
// thread; concurrent attempts of different jobs call it at the same time.
class TransferWorker {
public:
    virtual ~TransferWorker() = default;
    virtual DownloadResult run(const TransferJob& job, const ConnectionProfile& profile,
                               const DownloadProgressHandler& progress, std::stop_token stop) = 0;

    // The real download engine behind this interface.
    static std::shared_ptr<TransferWorker> downloading(std::shared_ptr<const DownloadWorker> worker);
};

} // namespace quillmere
