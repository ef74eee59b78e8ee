#pragma once

#include "QuillmereTransfers/Download/FileProgressPublisher.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quillmere::testing {

// Keeps what a file manager would have been shown, progress by progress:
//
//     auto publisher = std::make_shared<RecordingProgressPublisher>();
//     ... publish through it ...
//     publisher->progresses()[0].states.back();   // the latest state
//     publisher->cancel(0);                       // the user cancels in the file manager
class RecordingProgressPublisher final : public FileProgressPublisher {
public:
    struct Published {
        // The state at publication, then after each update.
        std::vector<FileProgressState> states;
        bool unpublished = false;
        std::size_t unpublishCalls = 0;
    };

    std::unique_ptr<PublishedFileProgress> publish(const FileProgressState& state,
                                                   std::function<void()> onCancel) override;

    std::vector<Published> progresses() const;
    // Runs the cancellation action of a progress as the file manager would; false when it has none left.
    bool cancel(std::size_t index);

private:
    class Publication;
    struct Record {
        Published published;
        std::function<void()> onCancel;
    };

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Record>> records_;
};

} // namespace quillmere::testing
