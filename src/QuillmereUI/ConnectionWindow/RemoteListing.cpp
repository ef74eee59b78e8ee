/*
 * Turns a folder's entries into a listing that is complete before anyone else sees it, then
 * answers lookups and row orders from it. Building runs in a fixed order, because the sort keys,
 * the path index and the hidden-entry list all refer to entries by their position in the stored
 * vector. Path lookups probe a hash table that holds only the first entry of each path, with
 * repeats chained behind it. Row requests reuse the order sorted at build time when it matches and
 * otherwise sort again from the stored keys.
 */
#include "QuillmereUI/ConnectionWindow/RemoteListing.h"

#include "QuillmereCore/CancellationError.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <numeric>
#include <utility>

namespace quillmere {

std::shared_ptr<const RemoteListing> RemoteListing::make(std::vector<RemoteEntry> entries,
                                                         std::stop_token stop,
                                                         std::optional<RemoteSort> order,
                                                         std::size_t unreadableCount) {
    auto listing = std::make_shared<RemoteListing>(Private{});
    listing->entries_ = std::move(entries);
    listing->unreadableCount_ = unreadableCount;
    const auto& all = listing->entries_;
    listing->keys_ = RemoteSortKeys(all, stop);
    throwIfCancelled(stop);
    listing->indexPaths();
    listing->hasHidden_ = std::any_of(all.begin(), all.end(), &RemoteListing::isHidden);
    if (listing->hasHidden_) {
        listing->shownIndices_.reserve(all.size());
        for (std::uint32_t index = 0; index < all.size(); ++index) {
            if (!isHidden(all[index])) {
                listing->shownIndices_.push_back(index);
            }
        }
    }
    // Sorting takes no stop token, so this check is the last point at which a cancelled load ends
    // early. Without an order, sortedFor_ stays empty, equals no sort, and sortedRows() sorts on
    // each call.
    if (order) {
        throwIfCancelled(stop);
        listing->sortedFor_ = order;
        auto sorted =
            std::make_shared<const std::vector<std::uint32_t>>(sortedRowOrder(all, listing->keys_, order));
        if (listing->hasHidden_) {
            // The order of the shown entries is that of all entries without the hidden ones.
            std::vector<std::uint32_t> shown;
            shown.reserve(listing->shownIndices_.size());
            for (const std::uint32_t index : *sorted) {
                if (!isHidden(all[index])) {
                    shown.push_back(index);
                }
            }
            listing->sortedShown_ = std::make_shared<const std::vector<std::uint32_t>>(std::move(shown));
        }
        listing->sortedAll_ = std::move(sorted);
    }
    return listing;
}

std::shared_ptr<const RemoteListing> RemoteListing::empty() {
    static const std::shared_ptr<const RemoteListing> nothing = make({});
    return nothing;
}

void RemoteListing::indexPaths() {
    const auto count = static_cast<std::uint32_t>(entries_.size());
    // At least half the slots stay free, so every probe ends: 5 entries get the minimum of 16
    // slots, 100 entries get 256.
    pathSlots_.assign(std::bit_ceil(std::max<std::size_t>(16, 2 * std::size_t{count})), 0);
    const std::hash<std::string_view> hash;
    for (std::uint32_t index = 0; index < count; ++index) {
        const std::string& path = entries_[index].path;
        std::uint32_t* slot = pathSlot(path, hash(path));
        if (*slot == 0) {
            *slot = index + 1;
            continue;
        }
        // A path listed twice: chain the later entries behind the first.
        if (!hasRepeatedPaths_) {
            hasRepeatedPaths_ = true;
            sameNext_.assign(count, noEntry);
        }
        // Appending at the end keeps the chain in listing order. If entries 0, 3 and 7 share a
        // path, the slot holds 1, sameNext_[0] is 3 and sameNext_[3] is 7.
        std::uint32_t last = *slot - 1;
        while (sameNext_[last] != noEntry) {
            last = sameNext_[last];
        }
        sameNext_[last] = index;
    }
}

// The slot that holds `path`, else the free slot where it would go.
std::uint32_t* RemoteListing::pathSlot(std::string_view path, std::size_t hash) {
    // The size is a power of two, so the mask replaces a modulo and wraps the probe from the last
    // slot to the first.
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
    // The hash and the probe steps must match those of indexPaths() and pathSlot(), or stored
    // paths would not be found.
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

RemoteListing::Rows RemoteListing::sortedRows(const RemoteSort& sort, bool showHidden) const {
    // With nothing hidden, shownIndices_ and sortedShown_ were never filled, so the full rows must
    // serve both settings.
    const bool all = showHidden || !hasHidden_;
    if (sortedFor_ == sort) {
        return all ? sortedAll_ : sortedShown_;
    }
    if (all) {
        return std::make_shared<const std::vector<std::uint32_t>>(sortedRowOrder(entries_, keys_, sort));
    }
    return std::make_shared<const std::vector<std::uint32_t>>(
        sortedRowOrder(entries_, keys_, sort, shownIndices_));
}

} // namespace quillmere
