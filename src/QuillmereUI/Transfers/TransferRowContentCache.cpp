/*
 * Pairs a map of row texts with a list of job ids in order of use; each entry holds its place in
 * that list, so both must change together.
 */
#include "QuillmereUI/Transfers/TransferRowContentCache.h"

namespace quillmere {

const TransferRowContent* TransferRowContentCache::find(const UUID& jobID) {
    const auto found = entries_.find(jobID);
    if (found == entries_.end()) {
        return nullptr;
    }
    // Splicing moves the list node without copying it, so the iterator stored in the entry stays
    // valid.
    uses_.splice(uses_.end(), uses_, found->second.use);
    return &found->second.content;
}

const TransferRowContent& TransferRowContentCache::insert(const UUID& jobID, TransferRowContent content) {
    if (const auto found = entries_.find(jobID); found != entries_.end()) {
        found->second.content = std::move(content);
        uses_.splice(uses_.end(), uses_, found->second.use);
        return found->second.content;
    }
    // With a capacity of 2 and two entries kept, the front one goes before the new one is added.
    // The map entry goes first, as its key is read from the list node.
    while (!uses_.empty() && entries_.size() >= capacity_) {
        entries_.erase(uses_.front());
        uses_.pop_front();
    }
    uses_.push_back(jobID);
    const auto [inserted, _] = entries_.emplace(jobID, Entry{std::move(content), std::prev(uses_.end())});
    return inserted->second.content;
}

void TransferRowContentCache::erase(const UUID& jobID) {
    const auto found = entries_.find(jobID);
    if (found == entries_.end()) {
        return;
    }
    uses_.erase(found->second.use);
    entries_.erase(found);
}

void TransferRowContentCache::clear() {
    entries_.clear();
    uses_.clear();
}

} // namespace quillmere
