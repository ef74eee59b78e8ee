#include "QuillmereUI/ConnectionWindow/RemoteListing.h"

#include "QuillmereCore/CancellationError.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <numeric>
#include <utility>

namespace quillmere {

std::shared_ptr<const RemoteListing>
RemoteListing::make(std::vector<RemoteEntry> entries, std::stop_token stop, std::optional<RemoteSort> order) {
    auto listing = std::make_shared<RemoteListing>(Private{});
    listing->entries_ = std::move(entries);
    const auto& all = listing->entries_;
    listing->keys_ = RemoteSortKeys(all, stop);
    throwIfCancelled(stop);
    listing->indexPaths();
    listing->shownIndices_.reserve(all.size());
    for (std::uint32_t index = 0; index < all.size(); ++index) {
        if (!isHidden(all[index])) {
            listing->shownIndices_.push_back(index);
        }
    }
    if (order) {
        throwIfCancelled(stop);
        listing->sortedFor_ = order;
        listing->sortedAll_ = sortedRowOrder(all, listing->keys_, order);
        if (listing->hasHidden()) {
            // The order of the shown entries is that of all entries without the hidden ones.
            listing->sortedShown_.reserve(listing->shownIndices_.size());
            for (const std::uint32_t index : listing->sortedAll_) {
                if (!isHidden(all[index])) {
                    listing->sortedShown_.push_back(index);
                }
            }
        }
    }
    return listing;
}

std::shared_ptr<const RemoteListing> RemoteListing::empty() {
    static const std::shared_ptr<const RemoteListing> nothing = make({});
    return nothing;
}

void RemoteListing::indexPaths() {
    const auto count = static_cast<std::uint32_t>(entries_.size());
    pathSlots_.assign(std::bit_ceil(std::max<std::size_t>(16, 2 * std::size_t{count})), 0);
    sameNext_.assign(count, noEntry);
    const std::hash<std::string_view> hash;
    for (std::uint32_t index = 0; index < count; ++index) {
        const std::string& path = entries_[index].path;
        std::uint32_t* slot = pathSlot(path, hash(path));
        if (*slot == 0) {
            *slot = index + 1;
            continue;
        }
        // A path listed twice: chain the later entries behind the first.
        hasRepeatedPaths_ = true;
        std::uint32_t last = *slot - 1;
        while (sameNext_[last] != noEntry) {
            last = sameNext_[last];
        }
        sameNext_[last] = index;
    }
}

// The slot that holds `path`, else the free slot where it would go.
std::uint32_t* RemoteListing::pathSlot(std::string_view path, std::size_t hash) {
    const std::size_t mask = pathSlots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        std::uint32_t& slot = pathSlots_[at];
        if (slot == 0 || entries_[slot - 1].path == path) {
            return &slot;
        }
    }
}

std::uint32_t RemoteListing::indexOf(std::string_view path) const {
    const std::size_t mask = pathSlots_.size() - 1;
    for (std::size_t at = std::hash<std::string_view>()(path) & mask;; at = (at + 1) & mask) {
        const std::uint32_t slot = pathSlots_[at];
        if (slot == 0) {
            return noEntry;
        }
        if (entries_[slot - 1].path == path) {
            return slot - 1;
        }
    }
}

RemoteEntryRange RemoteListing::shownEntries(bool showHidden) const {
    return showHidden || !hasHidden() ? RemoteEntryRange(entries_)
                                      : RemoteEntryRange(entries_, shownIndices_);
}

std::vector<std::uint32_t> RemoteListing::sortedRows(const RemoteSort& sort, bool showHidden) const {
    const bool all = showHidden || !hasHidden();
    if (sortedFor_ == sort) {
        return all ? sortedAll_ : sortedShown_;
    }
    if (all) {
        return sortedRowOrder(entries_, keys_, sort);
    }
    return sortedRowOrder(entries_, keys_, sort, shownIndices_);
}

} // namespace quillmere
