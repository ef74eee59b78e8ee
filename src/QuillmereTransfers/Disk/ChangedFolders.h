#pragma once

#include "QuillmereTransfers/Disk/FolderSyncs.h"
#include "QuillmereTransfers/Disk/LocalFolder.h"

#include <vector>

namespace quillmere {

// Folders whose entries changed and must be made durable before anything records the change. A few are
// synced one by one; past that, one flush of the whole file system is cheaper, and the folders need not be
// kept open: a level of thousands of new items holds a handful of descriptors, not one per item.
class ChangedFolders {
public:
    static constexpr std::size_t syncedOneByOne = 4;

    // The changes are made after `since` was read, and made durable through `syncs`.
    ChangedFolders(FolderSyncs& syncs, const FolderSyncs::Mark& since) : syncs_(syncs), since_(since) {}

    void add(LocalFolder folder);
    // Makes every change durable; `onFileSystem` is any folder of the file system, for the whole flush.
    // `syncedNext`, a folder the caller syncs itself before anything relies on these changes, is left to
    // that sync: its changes and the caller's become durable together, or are lost together.
    void sync(const LocalFolder& onFileSystem, const LocalFolder* syncedNext = nullptr);

private:
    FolderSyncs& syncs_;
    const FolderSyncs::Mark since_;
    std::vector<LocalFolder> folders_;
    bool many_ = false;
};

} // namespace quillmere
