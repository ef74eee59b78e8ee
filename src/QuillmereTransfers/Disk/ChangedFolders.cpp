#include "QuillmereTransfers/Disk/ChangedFolders.h"

#include <algorithm>

namespace quillmere {

void ChangedFolders::add(LocalFolder folder) {
    if (many_) {
        return;
    }
    // Open folders cannot lose their inodes to others meanwhile: the device and inode read when each was
    // opened tell them apart.
    const bool known = std::any_of(folders_.rbegin(), folders_.rend(), [&](const LocalFolder& held) {
        return held.device() == folder.device() && held.inode() == folder.inode();
    });
    if (known) {
        return;
    }
    if (folders_.size() == syncedOneByOne) {
        many_ = true;
        folders_.clear();
        return;
    }
    folders_.push_back(std::move(folder));
}

void ChangedFolders::sync(const LocalFolder& onFileSystem, const LocalFolder* syncedNext) {
    if (many_) {
        syncs_.syncFileSystem(onFileSystem, since_);
    } else {
        for (const LocalFolder& folder : folders_) {
            if (!syncedNext || folder.device() != syncedNext->device() ||
                folder.inode() != syncedNext->inode()) {
                syncs_.sync(folder, since_);
            }
        }
    }
    folders_.clear();
    many_ = false;
}

} // namespace quillmere
