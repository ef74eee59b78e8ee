#pragma once

#include "QuillmereCore/SharedRuns.h"
#include "QuillmereTransfers/LocalFolder.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace quillmere {

// Makes the entries of local folders durable for many threads at once: a caller whose change to a folder
// must outlast a crash asks for a sync after making it, and callers that ask while a sync of the same folder
// runs share the next one (SharedRuns). So downloads publishing into one folder at once, or removals of many
// staging folders from it, cost one folder sync per round instead of one each.
class FolderSyncs {
public:
    // Syncs one folder: LocalFolder::sync unless a test puts a failure or a wait in its way.
    using Sync = std::function<void(const LocalFolder&)>;

    explicit FolderSyncs(Sync sync = {});

    // Returns once every change made to `folder` before the call is durable. Throws std::system_error when
    // the sync that was to cover it failed: the change may be lost even should a later sync succeed, so the
    // caller makes it again or fails.
    void sync(const LocalFolder& folder);

private:
    struct Folder {
        SharedRuns runs;
        int callers = 0;
    };

    const Sync sync_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, Folder> folders_; // by device and inode, while asked
};

} // namespace quillmere
