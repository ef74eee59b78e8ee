#include "QuillmereUI/ConnectionWindow/RemoteListing.h"

#include "QuillmereCore/CancellationError.h"

#include <utility>

namespace quillmere {

namespace {

bool isHidden(const RemoteEntry& entry) {
    return entry.name.starts_with('.');
}

} // namespace

std::shared_ptr<RemoteListing> RemoteListing::build(std::vector<RemoteEntry> entries,
                                                    std::vector<RemoteSortKey> keys) {
    auto listing = std::make_shared<RemoteListing>(Private{});
    listing->entries_ = std::move(entries);
    listing->keys_ = std::move(keys);
    const auto count = static_cast<std::uint32_t>(listing->entries_.size());
    listing->sameNext_.assign(count, noEntry);
    listing->firstWithPath_.reserve(count);
    std::vector<std::uint32_t> lastWithPath;
    for (std::uint32_t index = 0; index < count; ++index) {
        const auto [at, inserted] = listing->firstWithPath_.try_emplace(listing->entries_[index].path, index);
        if (inserted) {
            continue;
        }
        // A path listed twice: chain the later entries behind the first.
        std::uint32_t last = at->second;
        while (listing->sameNext_[last] != noEntry) {
            last = listing->sameNext_[last];
        }
        listing->sameNext_[last] = index;
    }
    return listing;
}

std::shared_ptr<const RemoteListing> RemoteListing::make(std::vector<RemoteEntry> entries,
                                                         std::stop_token stop) {
    std::vector<RemoteSortKey> keys;
    keys.reserve(entries.size());
    std::vector<RemoteEntry> shown;
    std::vector<RemoteSortKey> shownKeys;
    bool anyHidden = false;
    for (const auto& entry : entries) {
        if (keys.size() % 1024 == 0) {
            throwIfCancelled(stop);
        }
        keys.push_back(remoteSortKey(entry));
        anyHidden = anyHidden || isHidden(entry);
    }
    if (anyHidden) {
        shown.reserve(entries.size());
        shownKeys.reserve(entries.size());
        for (std::size_t index = 0; index < entries.size(); ++index) {
            if (!isHidden(entries[index])) {
                shown.push_back(entries[index]);
                shownKeys.push_back(keys[index]);
            }
        }
    }
    auto listing = build(std::move(entries), std::move(keys));
    if (anyHidden) {
        listing->withoutHidden_ = build(std::move(shown), std::move(shownKeys));
    }
    return listing;
}

std::shared_ptr<const RemoteListing> RemoteListing::empty() {
    static const std::shared_ptr<const RemoteListing> nothing = make({});
    return nothing;
}

std::uint32_t RemoteListing::indexOf(std::string_view path) const {
    const auto found = firstWithPath_.find(path);
    return found == firstWithPath_.end() ? noEntry : found->second;
}

std::shared_ptr<const RemoteListing> RemoteListing::withoutHidden() const {
    return withoutHidden_ ? withoutHidden_ : shared_from_this();
}

} // namespace quillmere
