#include "QuillmereTransfers/MadeItems.h"

namespace quillmere {

void MadeItems::add(const LocalIdentity& identity) {
    if (identity.generation || identity.birthTime) {
        return;
    }
    std::lock_guard lock(mutex_);
    unprovable_.emplace(identity.device, identity.inode);
}

bool MadeItems::contains(const LocalIdentity& identity) const {
    if (identity.generation || identity.birthTime) {
        return false;
    }
    std::lock_guard lock(mutex_);
    return unprovable_.contains({identity.device, identity.inode});
}

} // namespace quillmere
