/*
 * Remembers, per job and inode number, what this run last saw of items, in two maps: seals for
 * items whose identity cannot tell a reused inode apart, and stamps that vouch for file contents.
 * seal() fills the first and recall() compares a fresh reading with it; vouch() and vouches() do
 * the same for the second. Both maps share one mutex and one count, which must equal their entries
 * taken together, so an insert or erase in either adjusts it.
 */
#include "QuillmereTransfers/Disk/MadeItems.h"

namespace quillmere {

MadeItems::MadeItems(std::shared_ptr<const IdentityAttributes> attributes, std::size_t capacity)
    : attributes_(std::move(attributes)), capacity_(capacity) {}

void MadeItems::seal(const UUID& jobID, const LocalIdentity& identity, int item, std::uint64_t session) {
    if (identity.distinguishesReuse()) {
        return;
    }
    // Read before the lock is taken, so a slow disk does not hold up other threads.
    std::optional<Seal> seal;
    if (const std::optional<ItemSeal> now = ItemSeal::of(item, true)) {
        seal = Seal{*now, session};
    }
    std::lock_guard lock(mutex_);
    // This can leave an empty map for the job, so holdsSeals() looks for entries and not just for
    // the job.
    std::map<std::uint64_t, Seal>& job = seals_[jobID];
    const auto found = job.find(identity.inode);
    if (!seal) {
        // What cannot be read now proves nothing later.
        if (found != job.end()) {
            job.erase(found);
            --count_;
        }
        return;
    }
    // Replacing leaves the count alone and so works even when full: with capacity 2 and two seals
    // held, a sealed inode is updated, while a third is dropped and recall() answers unknown for
    // it.
    if (found != job.end()) {
        found->second = *seal;
    } else if (count_ < capacity_) {
        job.emplace(identity.inode, *seal);
        ++count_;
    }
}

void MadeItems::reseal(const UUID& jobID, const LocalIdentity& identity, int item, std::uint64_t session) {
    {
        // The lock must end with this block: seal() takes the same mutex, which is not recursive.
        std::lock_guard lock(mutex_);
        const auto job = seals_.find(jobID);
        if (job == seals_.end() || !job->second.contains(identity.inode)) {
            return;
        }
    }
    seal(jobID, identity, item, session);
}

bool MadeItems::holdsSeals(const UUID& jobID) const {
    std::lock_guard lock(mutex_);
    const auto job = seals_.find(jobID);
    return job != seals_.end() && !job->second.empty();
}

MadeItems::Memory MadeItems::recall(const UUID& jobID, const LocalIdentity& current, int item,
                                    std::uint64_t session) const {
    if (current.distinguishesReuse()) {
        return Memory::unknown;
    }
    Seal sealed;
    {
        std::lock_guard lock(mutex_);
        const auto job = seals_.find(jobID);
        if (job == seals_.end()) {
            return Memory::unknown;
        }
        const auto found = job->second.find(current.inode);
        if (found == job->second.end()) {
            return Memory::unknown;
        }
        sealed = found->second;
    }
    // The attributes first: the sample is read only where they all agree.
    const std::optional<ItemSeal> now = ItemSeal::of(item, false);
    if (!now || !now->sameAttributes(sealed.item)) {
        return Memory::changed;
    }
    if (!sealed.item.sample || sealed.session == session) {
        return Memory::unchanged;
    }
    // The attributes are compared again because the item may have changed since the first reading.
    const std::optional<ItemSeal> sampled = ItemSeal::of(item, true);
    return sampled && sampled->sameAttributes(sealed.item) && sampled->sample == sealed.item.sample
               ? Memory::unchanged
               : Memory::changed;
}

void MadeItems::vouch(const UUID& jobID, const LocalIdentity& identity, const KeptStamp& stamp) {
    std::lock_guard lock(mutex_);
    std::map<std::uint64_t, std::pair<LocalIdentity, KeptStamp>>& job = vouched_[jobID];
    if (const auto found = job.find(identity.inode); found != job.end()) {
        found->second = {identity, stamp};
    } else if (count_ < capacity_) {
        job.emplace(identity.inode, std::pair(identity, stamp));
        ++count_;
    }
}

bool MadeItems::vouches(const UUID& jobID, const LocalIdentity& current, const KeptStamp& stamp) const {
    std::lock_guard lock(mutex_);
    const auto job = vouched_.find(jobID);
    if (job == vouched_.end()) {
        return false;
    }
    const auto found = job->second.find(current.inode);
    return found != job->second.end() && found->second.first.matches(current) &&
           found->second.second == stamp;
}

void MadeItems::forget(const UUID& jobID) {
    std::lock_guard lock(mutex_);
    // Vouched entries go first, since the return below for a job without seals would skip them.
    if (const auto vouched = vouched_.find(jobID); vouched != vouched_.end()) {
        count_ -= vouched->second.size();
        vouched_.erase(vouched);
    }
    const auto job = seals_.find(jobID);
    if (job == seals_.end()) {
        return;
    }
    count_ -= job->second.size();
    seals_.erase(job);
}

} // namespace quillmere
