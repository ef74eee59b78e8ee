#pragma once

#include "QuillmereCore/RemoteEntry.h"
#include "QuillmereUI/ConnectionWindow/RemoteSort.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillmere {

// The paths of selected entries: an entry's path is its identity in lists and tables.
using PathSet = std::unordered_set<std::string>;

// One folder's entries as the server listed them, with what sorting and selecting need made once, off the
// main thread: each entry's sort keys and an index from path to entry. Shared and never changed, so the
// browser, the table and the pane read one copy of a 100,000-entry folder.
class RemoteListing : public std::enable_shared_from_this<RemoteListing> {
public:
    static constexpr std::uint32_t noEntry = std::numeric_limits<std::uint32_t>::max();

    // Keys every entry; checks `stop` between entries and throws CancellationError once it is requested.
    // Any thread.
    static std::shared_ptr<const RemoteListing> make(std::vector<RemoteEntry> entries,
                                                     std::stop_token stop = {});
    // The listing of nothing.
    static std::shared_ptr<const RemoteListing> empty();

    RemoteListing(const RemoteListing&) = delete;
    RemoteListing& operator=(const RemoteListing&) = delete;

    // In the server's order.
    const std::vector<RemoteEntry>& entries() const { return entries_; }
    // keys()[i] belongs to entries()[i].
    const std::vector<RemoteSortKey>& keys() const { return keys_; }
    std::size_t size() const { return entries_.size(); }
    bool isEmpty() const { return entries_.empty(); }

    // The first entry with this path, else noEntry; nextWithSamePath() walks the others (a listing may name
    // one path twice).
    std::uint32_t indexOf(std::string_view path) const;
    std::uint32_t nextWithSamePath(std::uint32_t index) const { return sameNext_[index]; }

    // The entries whose names do not begin with "." with their keys; this listing itself when there are
    // none such. Made with the listing, so switching hidden files on and off copies nothing.
    std::shared_ptr<const RemoteListing> withoutHidden() const;

private:
    struct Private {};

public:
    explicit RemoteListing(Private) {}

private:
    static std::shared_ptr<RemoteListing> build(std::vector<RemoteEntry> entries,
                                                std::vector<RemoteSortKey> keys);

    std::vector<RemoteEntry> entries_;
    std::vector<RemoteSortKey> keys_;
    // Views into entries_' paths, which never move: the listing is built once and never copied.
    std::unordered_map<std::string_view, std::uint32_t> firstWithPath_;
    std::vector<std::uint32_t> sameNext_;
    // Null when no name begins with ".".
    std::shared_ptr<const RemoteListing> withoutHidden_;
};

} // namespace quillmere
