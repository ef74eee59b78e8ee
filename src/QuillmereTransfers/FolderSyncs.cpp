/*
 * Lets threads that sync the same folder share runs, matching folders by device and inode rather
 * than by handle, and keeps a folder's state only while someone is asking.
 */
#include "QuillmereTransfers/FolderSyncs.h"

#include "QuillmereTransfers/LocalIdentity.h"

#include <utility>

namespace quillmere {

FolderSyncs::FolderSyncs(Sync sync)
    : sync_(sync ? std::move(sync) : [](const LocalFolder& folder) { folder.sync(); }) {}

void FolderSyncs::sync(const LocalFolder& folder) {
    const LocalIdentity identity = LocalIdentity::ofDescriptor(folder.fd());
    const std::pair key{identity.device, identity.inode};
    std::unique_lock lock(mutex_);
    // Adding or erasing other folders does not move a map's elements, so this reference holds
    // until the last caller erases the entry.
    Folder& state = folders_[key];
    ++state.callers;
    struct Leave {
        FolderSyncs& syncs;
        std::pair<std::uint64_t, std::uint64_t> key;
        Folder& state;
        ~Leave() {
            // With its last caller gone, a folder's failures concern nobody any more.
            if (--state.callers == 0) {
                syncs.folders_.erase(key);
            }
        }
    } leave{*this, key, state};
    state.runs.await(state.runs.ask(), lock, changed_, [&](SharedRuns::Ticket through) {
        sync_(folder);
        return through;
    });
}

} // namespace quillmere
