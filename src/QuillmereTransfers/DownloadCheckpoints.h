#pragma once

#include "QuillmereCore/Clock.h"
#include "QuillmereTransfers/DownloadWorkArea.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>

namespace quillmere {

// Groups the durability points of a download. File data is written as it arrives; at a checkpoint it is
// flushed to stable storage, and only then does the manifest count it and get saved, once for everything
// written since the previous checkpoint. A checkpoint is due when `interval` has passed since the last one
// (an interval of zero makes every chunk its own checkpoint), so a crash costs at most about that much work
// and a folder of many small files does not rewrite its manifest for every file.
class DownloadCheckpoints {
public:
    DownloadCheckpoints(DownloadWorkArea& work, const Clock& clock, std::chrono::nanoseconds interval);

    // The first `bytes` of entry `index` are written; `complete` when the file is finished.
    void written(std::size_t index, std::uint64_t bytes, bool complete);
    bool hasPending() const { return !pending_.empty(); }
    bool due() const;

    // Flushes what was written (through `openFile` when it holds all of it, else the whole file system),
    // records it in the manifest and saves. `openFile` is the descriptor of the file being copied, or -1.
    void commit(int openFile = -1, std::size_t openIndex = 0);
    // The same on a failing path: whatever goes wrong is ignored, the original failure matters.
    void commitQuietly() noexcept;

private:
    struct Written {
        std::uint64_t bytes = 0;
        bool complete = false;
    };

    DownloadWorkArea& work_;
    const Clock& clock_;
    const std::chrono::nanoseconds interval_;
    std::chrono::nanoseconds lastCommit_;
    std::map<std::size_t, Written> pending_;
};

} // namespace quillmere
