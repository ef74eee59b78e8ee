#pragma once

#include "QuillmereTransfers/LocalFolder.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace quillmere {

// Makes the entries of local folders durable for many threads at once: a caller whose change to a folder
// must outlast a crash asks for a sync after making it, and callers that ask while a sync of the same folder
// runs share the next one. So downloads publishing into one folder at once, or removals of many staging
// folders from it, cost one folder sync per round instead of one each.
class FolderSyncs {
public:
    // Returns once every change made to `folder` before the call is durable. Throws std::system_error when
    // the sync that was to cover it failed.
    void sync(const LocalFolder& folder);

private:
    struct Folder {
        std::uint64_t requested = 0; // syncs asked for
        std::uint64_t synced = 0;    // the last one covered by a completed sync
        bool running = false;
        int callers = 0;
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, Folder> folders_; // by device and inode
};

} // namespace quillmere
