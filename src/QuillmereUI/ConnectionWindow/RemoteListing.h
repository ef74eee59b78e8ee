#pragma once

#include "QuillmereCore/RemoteEntry.h"
#include "QuillmereUI/ConnectionWindow/PathSet.h"
#include "QuillmereUI/ConnectionWindow/RemoteEntryRange.h"
#include "QuillmereUI/ConnectionWindow/RemoteSort.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

namespace quillmere {

// One folder's entries as the server listed them, with what showing, sorting and selecting need made once,
// off the main thread: each entry's sort keys, an index from path to entry, which entries are hidden, and the
// rows in the order the table shows them. Shared and never changed, so the browser, the table and the pane
// read one copy of a 100,000-entry folder; hiding the hidden entries is a list of indices, not a copy.
class RemoteListing {
public:
    static constexpr std::uint32_t noEntry = std::numeric_limits<std::uint32_t>::max();

    // Keys every entry and, given an order, sorts the rows in it, both with and without hidden entries.
    // Checks `stop` as it goes and throws CancellationError once it is requested. Any thread.
    static std::shared_ptr<const RemoteListing> make(std::vector<RemoteEntry> entries,
                                                     std::stop_token stop = {},
                                                     std::optional<RemoteSort> order = std::nullopt,
                                                     std::size_t unreadableCount = 0);
    // The listing of nothing.
    static std::shared_ptr<const RemoteListing> empty();

    RemoteListing(const RemoteListing&) = delete;
    RemoteListing& operator=(const RemoteListing&) = delete;

    // In the server's order.
    const std::vector<RemoteEntry>& entries() const { return entries_; }
    // Keys of entries()[i] at i.
    const RemoteSortKeys& keys() const { return keys_; }
    std::size_t size() const { return entries_.size(); }
    // Items the server listed that could not be read, and so are not among the entries.
    std::size_t unreadableCount() const { return unreadableCount_; }
    bool isEmpty() const { return entries_.empty(); }

    // The first entry with this path, else noEntry; nextWithSamePath() walks the others (a listing may name
    // one path twice).
    std::uint32_t indexOf(std::string_view path) const;
    std::uint32_t nextWithSamePath(std::uint32_t index) const {
        return hasRepeatedPaths_ ? sameNext_[index] : noEntry;
    }
    // The first entry with the same path as entry `index`.
    std::uint32_t firstWithSamePath(std::uint32_t index) const {
        return hasRepeatedPaths_ ? indexOf(entries_[index].path) : index;
    }

    // Names that begin with "." are hidden.
    static bool isHidden(const RemoteEntry& entry) { return entry.name.starts_with('.'); }
    bool hasHidden() const { return hasHidden_; }
    // The entries shown with or without the hidden ones, in the server's order.
    RemoteEntryRange shownEntries(bool showHidden) const;
    // The indices of the shown entries in `sort` order: made with the listing when it was made for that
    // order, else sorted now.
    using Rows = std::shared_ptr<const std::vector<std::uint32_t>>;
    Rows sortedRows(const RemoteSort& sort, bool showHidden) const;

private:
    struct Private {};

public:
    explicit RemoteListing(Private) {}

private:
    void indexPaths();
    std::uint32_t* pathSlot(std::string_view path, std::size_t hash);

    std::vector<RemoteEntry> entries_;
    std::size_t unreadableCount_ = 0;
    RemoteSortKeys keys_;
    // An open-addressing table from path to the first entry with it (index + 1; 0 is a free slot): one
    // block of memory for the whole listing. Its size is a power of two at least twice the entry count.
    std::vector<std::uint32_t> pathSlots_;
    // Made when a path is listed twice.
    std::vector<std::uint32_t> sameNext_;
    bool hasRepeatedPaths_ = false;
    bool hasHidden_ = false;
    // The indices of the entries that are not hidden, ascending; made when some are.
    std::vector<std::uint32_t> shownIndices_;
    // The rows in the order the listing was made for: all entries, and the shown ones only.
    std::optional<RemoteSort> sortedFor_;
    Rows sortedAll_;
    Rows sortedShown_;
};

} // namespace quillmere
