#include "QuillmereTransfers/Disk/ChangedFolders.h"

#include <algorithm>

namespace quillmere {

void ChangedFolders::add(LocalFolder folder) {
    if (many_) {
        return;
    }
    const LocalIdentity identity = LocalIdentity::ofDescriptor(folder.fd());
    const bool known = std::any_of(folders_.rbegin(), folders_.rend(),
                                   [&](const auto& entry) { return entry.first == identity; });
    if (known) {
        return;
    }
    if (folders_.size() == syncedOneByOne) {
        many_ = true;
        folders_.clear();
        return;
    }
    folders_.emplace_back(identity, std::move(folder));
}

void ChangedFolders::sync(const LocalFolder& onFileSystem, const LocalFolder* syncedNext) {
    if (many_) {
        syncs_.syncFileSystem(onFileSystem, since_);
    } else {
        // Open folders cannot lose their inodes to others meanwhile: device and inode tell them apart.
        const std::optional<LocalIdentity> skipped =
            syncedNext ? std::optional(LocalIdentity::ofDescriptor(syncedNext->fd())) : std::nullopt;
        for (const auto& [identity, folder] : folders_) {
            if (!skipped || identity.device != skipped->device || identity.inode != skipped->inode) {
                syncs_.sync(folder, since_);
            }
        }
    }
    folders_.clear();
    many_ = false;
}

} // namespace quillmere
