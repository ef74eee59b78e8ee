#pragma once

#include "QuillmereTransfers/Disk/LocalFolder.h"

#include <string>

namespace quillmere {

// The staging folder of a download that the run holding it just published, kept open until the job's
// completion is committed. The run wrote the folder's manifest itself: once the completion is committed, the
// folder goes without being opened anew or its manifest read back. Nothing is synced: should a crash bring
// the folder back, it is a completed job's, which the sweep removes.
class CompletedStaging {
public:
    CompletedStaging(LocalFolder destination, LocalFolder staging, std::string name)
        : destination_(std::move(destination)), staging_(std::move(staging)), name_(std::move(name)) {}

    // Removes the manifest and the folder, where the folder holds nothing else and its name in the
    // destination folder still leads to it. False, with the manifest left in place, where anything else is in
    // it (an item a failure of the run left behind, or another's) or the folder is no longer at its name: the
    // caller then removes it with every check, as a later run would (StagingFolderCleanup). Failures count as
    // false.
    bool remove() const noexcept;

private:
    LocalFolder destination_;
    LocalFolder staging_;
    std::string name_;
};

} // namespace quillmere
