#pragma once

#include "QuillmereCore/RemoteEntry.h"
#include "QuillmereCore/UserDefaults.h"

#include <QtCore/qnamespace.h>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// The order of a remote folder table: one column and a direction. Each connection window keeps its own,
// starting from the last order saved in the user defaults by any window.
struct RemoteSort {
    // In column order: the key's index is its column in the table.
    enum class Key { name, size, modified };
    static constexpr Key allKeys[] = {Key::name, Key::size, Key::modified};

    static constexpr std::string_view keyDefaultsKey = "remoteSortKey";
    static constexpr std::string_view ascendingDefaultsKey = "remoteSortAscending";

    Key key = Key::name;
    bool ascending = true;

    RemoteSort() = default;
    RemoteSort(Key key, bool ascending) : key(key), ascending(ascending) {}
    // The saved order. The key is matched exactly ("name", "size", "modified"; anything else reads as name)
    // and the direction is read apart from it: a stored Boolean, else the key's default direction.
    explicit RemoteSort(const UserDefaults& defaults);
    // Writes both values, always.
    void save(UserDefaults& defaults) const;

    // The order a header's sort indicator shows; none for a column that is not one of the three.
    static std::optional<RemoteSort> fromIndicator(int column, Qt::SortOrder order);
    int column() const { return static_cast<int>(key); }
    Qt::SortOrder order() const { return ascending ? Qt::AscendingOrder : Qt::DescendingOrder; }

    // "name", "size", "modified": the stored value and the column's identifier.
    static std::string_view rawValue(Key key);
    static std::optional<Key> keyFromRawValue(std::string_view raw);
    // Names and sizes start ascending, dates newest first.
    static bool defaultAscending(Key key) { return key != Key::modified; }

    friend bool operator==(const RemoteSort&, const RemoteSort&) = default;
};

// What an entry sorts by, made once per listing so that sorting compares bytes only: the name's collation
// key (locale-aware, case-insensitive at first, digit runs by value) and the canonically composed path,
// whose bytes order as its Unicode scalars do.
struct RemoteSortKey {
    std::string name;
    // Empty when the entry's own path is already composed (as most are): no copy is made.
    std::string path;
};

RemoteSortKey remoteSortKey(const RemoteEntry& entry);

// The sort keys of a whole listing in a few large blocks of memory, one per thread that made them: no
// allocation per entry, and the keys of neighbouring entries lie side by side. Made once per listing, off the
// main thread, on as many threads as the machine has cores when the listing is long; never changed
// afterwards.
class RemoteSortKeys {
public:
    RemoteSortKeys() = default;
    // name(i) and path(i) belong to entries[i]. Checks `stop` as it goes and throws CancellationError once
    // it is requested. Any thread.
    explicit RemoteSortKeys(const std::vector<RemoteEntry>& entries, std::stop_token stop = {});

    std::size_t size() const { return count_; }
    std::string_view name(std::size_t index) const {
        const Block& block = blockOf(index);
        const std::size_t at = 2 * (index - block.first);
        return std::string_view(block.bytes)
            .substr(at == 0 ? 0 : block.ends[at - 1], block.ends[at] - (at == 0 ? 0 : block.ends[at - 1]));
    }
    // Empty when the entry's own path is already composed.
    std::string_view path(std::size_t index) const {
        const Block& block = blockOf(index);
        const std::size_t at = 2 * (index - block.first) + 1;
        return std::string_view(block.bytes).substr(block.ends[at - 1], block.ends[at] - block.ends[at - 1]);
    }

private:
    // The keys of consecutive entries, as one thread made them: kept where they were made, not copied
    // together.
    struct Block {
        std::size_t first = 0;
        std::string bytes;
        // Where each key ends within `bytes`: the name's, then the path's, per entry.
        std::vector<std::uint32_t> ends;
    };

    const Block& blockOf(std::size_t index) const {
        std::size_t block = blocks_.size() - 1;
        while (blocks_[block].first > index) {
            --block;
        }
        return blocks_[block];
    }

    std::size_t count_ = 0;
    // By their first entries, ascending.
    std::vector<Block> blocks_;
};

// Whether `a` is shown above `b`; no order sorts as name, ascending. The column's value decides first (a
// missing size counts as 0; a missing date is older than every date), then the name, both in the order's
// direction; entries still tied go by path, ascending in both directions. A strict weak order over any
// entries.
bool remoteEntryOrder(const RemoteEntry& a, const RemoteEntry& b, const std::optional<RemoteSort>& sort);

// The same order over keyed entries.
bool remoteEntryOrder(const RemoteEntry& a, const RemoteSortKey& aKey, const RemoteEntry& b,
                      const RemoteSortKey& bKey, const std::optional<RemoteSort>& sort);

// The display order of keyed entries: `rows` (indices into `entries`, each at most once; every entry when
// none are given) in remoteEntryOrder, entries that compare equal (only ones with the same path) in the order
// of their indices, as a stable sort of the listing would leave them. Long lists are sorted on as many
// threads as the machine has cores. Any thread.
std::vector<std::uint32_t> sortedRowOrder(const std::vector<RemoteEntry>& entries, const RemoteSortKeys& keys,
                                          const std::optional<RemoteSort>& sort);
std::vector<std::uint32_t> sortedRowOrder(const std::vector<RemoteEntry>& entries, const RemoteSortKeys& keys,
                                          const std::optional<RemoteSort>& sort,
                                          std::vector<std::uint32_t> rows);

} // namespace quillmere
