#pragma once

#include "QuillmereTransfers/Job/URL.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace quillmere {

// What a file manager is shown for one partial download: a root progress of kind file, operation
// "downloading", one file, not pausable, cancellable, on the partial item's URL.
struct FileProgressState {
    static constexpr std::string_view kind = "file";
    static constexpr std::string_view fileOperationKind = "downloading";
    static constexpr std::int64_t fileTotalCount = 1;
    static constexpr bool pausable = false;
    static constexpr bool cancellable = true;

    URL fileURL;
    // -1 while the total is unknown (indeterminate).
    std::int64_t totalUnitCount = 0;
    std::int64_t completedUnitCount = 0;
    // Bytes per second; absent when no rate is known.
    std::optional<std::int64_t> throughput;
    std::optional<double> estimatedTimeRemaining;

    friend bool operator==(const FileProgressState&, const FileProgressState&) = default;
};

// One progress made visible by a publisher.
class PublishedFileProgress {
public:
    virtual ~PublishedFileProgress() = default;
    virtual void update(const FileProgressState& state) = 0;
    // Hides the progress and drops its cancellation action; called once.
    virtual void unpublish() noexcept = 0;
};

// Shows download progress on partial items in the file manager. `onCancel` may be called on any thread
// until the progress is unpublished, when the user cancels there.
class FileProgressPublisher {
public:
    virtual ~FileProgressPublisher() = default;
    virtual std::unique_ptr<PublishedFileProgress> publish(const FileProgressState& state,
                                                           std::function<void()> onCancel) = 0;

    // Publishes nothing: no file manager here shows progress on items.
    static std::shared_ptr<FileProgressPublisher> none();
};

} // namespace quillmere
