#pragma once

#include "QuillmereTransfers/Download/FileProgressPublisher.h"
#include "QuillmereTransfers/Job/URL.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace quillmere {

// The progress of one download shown in the file manager on its partial item, published from creation
// until unpublish() or destruction. The last unit is never shown as done: the item is not finished until
// it is published under its own name.
//
// Threads: update() and unpublish() may be called from different threads. The publication is called with
// no lock held (it may run the cancellation action at once), one call at a time, and never updated once
// unpublished: an unpublish() that meets an update in progress leaves the unpublishing to that update.
class FinderDownloadProgress {
public:
    // Publishes at once with `completed` of `total` bytes (indeterminate without a total) and no rate.
    FinderDownloadProgress(FileProgressPublisher& publisher, URL fileURL, std::uint64_t completed,
                           std::optional<std::uint64_t> total, std::function<void()> onCancel);
    ~FinderDownloadProgress();
    FinderDownloadProgress(const FinderDownloadProgress&) = delete;
    FinderDownloadProgress& operator=(const FinderDownloadProgress&) = delete;

    // Does nothing once unpublished. A rate that is not finite and positive shows no throughput.
    void update(std::uint64_t completed, std::optional<std::uint64_t> total, double bytesPerSecond);
    // Hides the progress and drops its cancellation action; later calls do nothing.
    void unpublish() noexcept;

    bool published() const;
    FileProgressState progress() const;

private:
    void apply(std::uint64_t completed, std::optional<std::uint64_t> total, double bytesPerSecond);
    void endUpdate() noexcept;

    std::unique_ptr<PublishedFileProgress> publication_; // set once, at construction
    mutable std::mutex mutex_;                           // guards the fields below
    FileProgressState state_;
    bool published_ = true;
    bool updating_ = false;         // an update is in the publication
    bool unpublishPending_ = false; // unpublish() came during that update
};

} // namespace quillmere
