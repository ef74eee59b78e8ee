#include "QuillmereTransfers/MadeItems.h"

#include <algorithm>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

namespace quillmere {

namespace {

constexpr std::size_t minimumCapacity = 64;
constexpr std::size_t maximumCapacity = 262'144;

} // namespace

MadeItems::MadeItems(std::shared_ptr<const IdentityAttributes> attributes, std::size_t capacity)
    : attributes_(std::move(attributes)), capacity_(capacity) {}

std::size_t MadeItems::defaultCapacity() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return maximumCapacity;
    }
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 2), minimumCapacity,
                                   maximumCapacity);
}

void MadeItems::add(const UUID& jobID, const LocalIdentity& identity, int folderFD, std::string_view name) {
    if (identity.generation || identity.birthTime) {
        return;
    }
    const Key key{identity.device, identity.inode};
    {
        std::lock_guard lock(mutex_);
        if (owners_.contains(key) || owners_.size() >= capacity_) {
            return;
        }
    }
    FileDescriptor item(::openat(folderFD, std::string(name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!item || ::fstat(item.get(), &status) != 0 || status.st_dev != identity.device ||
        status.st_ino != identity.inode) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (owners_.size() >= capacity_ || !owners_.emplace(key, jobID).second) {
        return;
    }
    held_[jobID].emplace(key, std::move(item));
}

bool MadeItems::contains(const UUID& jobID, const LocalIdentity& current) const {
    if (current.generation || current.birthTime) {
        return false;
    }
    std::lock_guard lock(mutex_);
    const auto owner = owners_.find({current.device, current.inode});
    return owner != owners_.end() && owner->second == jobID;
}

void MadeItems::forget(const UUID& jobID) {
    std::map<Key, FileDescriptor> items;
    {
        std::lock_guard lock(mutex_);
        const auto job = held_.find(jobID);
        if (job == held_.end()) {
            return;
        }
        items = std::move(job->second);
        held_.erase(job);
        for (const auto& [key, item] : items) {
            owners_.erase(key);
        }
    }
}

} // namespace quillmere
