#include "QuillmereTransfers/FolderSyncs.h"

#include "QuillmereTransfers/LocalIdentity.h"

namespace quillmere {

void FolderSyncs::sync(const LocalFolder& folder) {
    const LocalIdentity identity = LocalIdentity::ofDescriptor(folder.fd());
    const std::pair key{identity.device, identity.inode};
    std::unique_lock lock(mutex_);
    Folder& state = folders_[key];
    const std::uint64_t ticket = ++state.requested;
    ++state.callers;
    struct Leave {
        FolderSyncs& syncs;
        std::pair<std::uint64_t, std::uint64_t> key;
        Folder& state;
        ~Leave() {
            if (--state.callers == 0) {
                syncs.folders_.erase(key);
            }
        }
    } leave{*this, key, state};
    while (state.synced < ticket) {
        if (state.running) {
            changed_.wait(lock);
            continue;
        }
        // This caller syncs for everyone who asked so far; a failure is its own, and the next caller
        // tries again.
        state.running = true;
        const std::uint64_t covered = state.requested;
        lock.unlock();
        try {
            folder.sync();
        } catch (...) {
            lock.lock();
            state.running = false;
            changed_.notify_all();
            throw;
        }
        lock.lock();
        state.running = false;
        state.synced = covered;
        changed_.notify_all();
    }
}

} // namespace quillmere
