#pragma once

#include "QuillmereCore/Clock.h"
#include "QuillmereTransfers/DownloadWorkArea.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace quillmere {

// Groups the durability points of a download. File data is written as it arrives; at a checkpoint it is
// flushed to stable storage, and only then does the manifest count it and get saved, once for everything
// written since the previous checkpoint. A checkpoint is due once `interval` has passed since the last one
// (a folder of many small files does not rewrite its manifest for every file; zero makes every write its
// own checkpoint), or once `chunkLength` new bytes were written: a crash costs at most about one chunk of a
// large file. In a folder whose manifest is large, the byte interval grows with it, so that manifest saves
// stay a small part of what is written.
//
// Threads: any number of copies may report writes at once. One checkpoint runs at a time; a copy that
// finds another one running goes on, and its writes count at the next.
class DownloadCheckpoints {
public:
    // A checkpoint may write this many manifest bytes per byte of data written since the previous one.
    static constexpr std::uint64_t manifestShare = 16;

    DownloadCheckpoints(DownloadWorkArea& work, const Clock& clock, std::chrono::nanoseconds interval,
                        std::uint64_t chunkLength);

    // The first `bytes` of entry `index` are written, `added` of them since its previous report;
    // `complete` when the file is finished.
    void written(std::size_t index, std::uint64_t bytes, bool complete, std::uint64_t added);

    // Takes a checkpoint when one is due and none is running. `openFile` is the descriptor of entry
    // `openIndex` while it is copied (it is flushed alone when it holds everything pending), or -1.
    // Returns the download's durable byte count when it saved.
    std::optional<std::uint64_t> commitIfDue(int openFile = -1, std::size_t openIndex = 0);
    // Takes a checkpoint of whatever is pending, waiting for a running one first.
    void commit();
    // The same on a failing path: whatever goes wrong is ignored, the original failure matters.
    void commitQuietly() noexcept;

private:
    struct Written {
        std::uint64_t bytes = 0;
        bool complete = false;
    };

    bool dueLocked() const;
    // With `saving_` held: flushes, records and saves what is pending; nullopt when nothing was.
    std::optional<std::uint64_t> checkpoint(int openFile, std::size_t openIndex);

    DownloadWorkArea& work_;
    const Clock& clock_;
    const std::chrono::nanoseconds interval_;
    const std::uint64_t chunkLength_;

    // Held for a whole checkpoint: flushing, recording in the manifest and saving it. Only a checkpoint
    // writes the entries' durable counts, so the manifest's totals are read under it.
    std::mutex saving_;

    mutable std::mutex mutex_; // guards the fields below
    std::chrono::nanoseconds lastCommit_;
    std::uint64_t byteInterval_;
    std::uint64_t bytesSinceCommit_ = 0;
    std::map<std::size_t, Written> pending_;
};

} // namespace quillmere
