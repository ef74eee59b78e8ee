/*
 * Adapts a shared DownloadWorker to the TransferWorker interface: the factory wraps it in a class
 * local to this source, whose run() forwards its arguments and lets results and exceptions through
 * unchanged.
 */
#include "QuillmereTransfers/Download/DownloadWorker.h"
#include "QuillmereTransfers/Download/TransferWorker.h"

namespace quillmere {
namespace {

class DownloadTransferWorker final : public TransferWorker {
public:
    explicit DownloadTransferWorker(std::shared_ptr<const DownloadWorker> worker)
        : worker_(std::move(worker)) {}

    DownloadResult run(const TransferJob& job, const ConnectionProfile& profile,
                       const DownloadProgressHandler& progress, std::stop_token stop) override {
        return worker_->run(job, profile, progress, std::move(stop));
    }

private:
    // Shared ownership keeps the worker alive as long as this adapter.
    std::shared_ptr<const DownloadWorker> worker_;
};

} // namespace

std::shared_ptr<TransferWorker> TransferWorker::downloading(std::shared_ptr<const DownloadWorker> worker) {
    return std::make_shared<DownloadTransferWorker>(std::move(worker));
}

} // namespace quillmere
