#include "QuillmereUI/ConnectionWindow/RemoteSort.h"

#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/Unicode.h"
#include "QuillmereUI/Toolkit/ParallelParts.h"

#include <algorithm>
#include <bit>
#include <compare>
#include <limits>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <tuple>

namespace quillmere {

RemoteSort::RemoteSort(const UserDefaults& defaults) {
    const auto storedKey = defaults.stringValue(std::string(keyDefaultsKey));
    key = storedKey ? keyFromRawValue(*storedKey).value_or(Key::name) : Key::name;
    ascending = defaults.boolValue(std::string(ascendingDefaultsKey)).value_or(defaultAscending(key));
}

void RemoteSort::save(UserDefaults& defaults) const {
    defaults.set(std::string(keyDefaultsKey), std::string(rawValue(key)));
    defaults.set(std::string(ascendingDefaultsKey), ascending);
}

std::optional<RemoteSort> RemoteSort::fromIndicator(int column, Qt::SortOrder order) {
    for (const Key candidate : allKeys) {
        if (static_cast<int>(candidate) == column) {
            return RemoteSort(candidate, order == Qt::AscendingOrder);
        }
    }
    return std::nullopt;
}

std::string_view RemoteSort::rawValue(Key key) {
    switch (key) {
    case Key::name:
        return "name";
    case Key::size:
        return "size";
    case Key::modified:
        return "modified";
    }
    return "name";
}

std::optional<RemoteSort::Key> RemoteSort::keyFromRawValue(std::string_view raw) {
    for (const Key candidate : allKeys) {
        if (rawValue(candidate) == raw) {
            return candidate;
        }
    }
    return std::nullopt;
}

namespace {

// The composed path when the entry's own is not composed; else nothing, and the entry's path serves.
bool needsComposedPath(std::string_view path) {
    const bool ascii = std::all_of(path.begin(), path.end(),
                                   [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
    return !ascii && !unicode::isNFC(path);
}

// The keys of one entry as the comparison reads them.
struct KeyView {
    std::string_view name;
    std::string_view path;
};

std::strong_ordering compareNames(const KeyView& a, const KeyView& b) {
    return a.name.compare(b.name) <=> 0;
}

// A missing date sorts before every date; dates compare by a total order, so even a date that is not a
// number cannot make the order inconsistent.
std::strong_ordering compareDates(const std::optional<Date>& a, const std::optional<Date>& b) {
    if (a.has_value() != b.has_value()) {
        return a.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (!a) {
        return std::strong_ordering::equal;
    }
    return std::strong_order(a->timeIntervalSinceReferenceDate, b->timeIntervalSinceReferenceDate);
}

// The part of the order that the direction turns around.
std::strong_ordering comparePrimary(const RemoteEntry& a, const KeyView& aKey, const RemoteEntry& b,
                                    const KeyView& bKey, RemoteSort::Key key) {
    switch (key) {
    case RemoteSort::Key::size:
        if (const auto sizes = a.byteCount.value_or(0) <=> b.byteCount.value_or(0); sizes != 0) {
            return sizes;
        }
        break;
    case RemoteSort::Key::modified:
        if (const auto dates = compareDates(a.modificationDate, b.modificationDate); dates != 0) {
            return dates;
        }
        break;
    case RemoteSort::Key::name:
        break;
    }
    return compareNames(aKey, bKey);
}

bool pathOrder(const RemoteEntry& a, const KeyView& aKey, const RemoteEntry& b, const KeyView& bKey) {
    return (aKey.path.empty() ? std::string_view(a.path) : aKey.path) <
           (bKey.path.empty() ? std::string_view(b.path) : bKey.path);
}

bool entryOrder(const RemoteEntry& a, const KeyView& aKey, const RemoteEntry& b, const KeyView& bKey,
                const std::optional<RemoteSort>& sort) {
    const RemoteSort order = sort.value_or(RemoteSort());
    const std::strong_ordering primary = comparePrimary(a, aKey, b, bKey, order.key);
    if (primary == 0) {
        return pathOrder(a, aKey, b, bKey);
    }
    return order.ascending ? primary < 0 : primary > 0;
}

// What one row sorts by, packed so that most comparisons read these 32 bytes only: the column's value as an
// unsigned number whose order is the column's order (after `rank`, which puts entries without a date first),
// and the first sixteen bytes of the name's key as two big-endian numbers. Keys hold no zero bytes, so a key
// shorter than that, padded with zeros, still sorts before the longer keys it begins.
struct SortItem {
    std::uint64_t value;
    std::uint64_t namePrefix[2];
    std::uint32_t index;
    std::uint32_t rank;
};

std::uint64_t bigEndianAt(std::string_view key, std::size_t from) {
    std::uint64_t number = 0;
    for (std::size_t at = from; at < from + 8; ++at) {
        number = (number << 8) | (at < key.size() ? static_cast<unsigned char>(key[at]) : 0u);
    }
    return number;
}

// IEEE 754 total order (std::strong_order on doubles) as unsigned order of the bits.
std::uint64_t totalOrderBits(double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

SortItem sortItem(const RemoteEntry& entry, std::string_view nameKey, std::uint32_t index,
                  RemoteSort::Key key) {
    SortItem item{0, {bigEndianAt(nameKey, 0), bigEndianAt(nameKey, 8)}, index, 0};
    switch (key) {
    case RemoteSort::Key::size:
        item.value = entry.byteCount.value_or(0);
        break;
    case RemoteSort::Key::modified:
        if (entry.modificationDate) {
            item.rank = 1;
            item.value = totalOrderBits(entry.modificationDate->timeIntervalSinceReferenceDate);
        }
        break;
    case RemoteSort::Key::name:
        break;
    }
    return item;
}

} // namespace

RemoteSortKey remoteSortKey(const RemoteEntry& entry) {
    return {unicode::localizedStandardSortKey(entry.name),
            needsComposedPath(entry.path) ? unicode::nfc(entry.path) : std::string()};
}

RemoteSortKeys::RemoteSortKeys(const std::vector<RemoteEntry>& entries, std::stop_token stop)
    : count_(entries.size()) {
    std::mutex blocksLock;
    forEachPartInParallel(entries.size(), 8192, [&](std::size_t first, std::size_t last) {
        Block block;
        block.first = first;
        block.ends.reserve(2 * (last - first));
        // Address space only: pages are touched as keys are written.
        block.bytes.reserve(96 * (last - first));
        for (std::size_t index = first; index < last; ++index) {
            if ((index - first) % 1024 == 0) {
                throwIfCancelled(stop);
            }
            const RemoteEntry& entry = entries[index];
            unicode::appendLocalizedStandardSortKey(entry.name, block.bytes);
            block.ends.push_back(static_cast<std::uint32_t>(block.bytes.size()));
            if (needsComposedPath(entry.path)) {
                block.bytes += unicode::nfc(entry.path);
            }
            if (block.bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
                throw std::length_error("The folder's names are too long to sort.");
            }
            block.ends.push_back(static_cast<std::uint32_t>(block.bytes.size()));
        }
        const std::lock_guard lock(blocksLock);
        blocks_.push_back(std::move(block));
    });
    if (blocks_.empty()) {
        blocks_.emplace_back();
    }
    std::sort(blocks_.begin(), blocks_.end(),
              [](const Block& a, const Block& b) { return a.first < b.first; });
}

bool remoteEntryOrder(const RemoteEntry& a, const RemoteSortKey& aKey, const RemoteEntry& b,
                      const RemoteSortKey& bKey, const std::optional<RemoteSort>& sort) {
    return entryOrder(a, {aKey.name, aKey.path}, b, {bKey.name, bKey.path}, sort);
}

bool remoteEntryOrder(const RemoteEntry& a, const RemoteEntry& b, const std::optional<RemoteSort>& sort) {
    return remoteEntryOrder(a, remoteSortKey(a), b, remoteSortKey(b), sort);
}

std::vector<std::uint32_t> sortedRowOrder(const std::vector<RemoteEntry>& entries, const RemoteSortKeys& keys,
                                          const std::optional<RemoteSort>& sort) {
    std::vector<std::uint32_t> rows(entries.size());
    std::iota(rows.begin(), rows.end(), 0u);
    return sortedRowOrder(entries, keys, sort, std::move(rows));
}

std::vector<std::uint32_t> sortedRowOrder(const std::vector<RemoteEntry>& entries, const RemoteSortKeys& keys,
                                          const std::optional<RemoteSort>& sort,
                                          std::vector<std::uint32_t> rows) {
    const RemoteSort order = sort.value_or(RemoteSort());
    // The packed values first, then the whole name key, both turned round for a descending order; then the
    // path and the index, which keeps equal entries in listing order, ascending in both directions.
    const auto less = [&](const SortItem& a, const SortItem& b) {
        if (a.rank != b.rank || a.value != b.value || a.namePrefix[0] != b.namePrefix[0] ||
            a.namePrefix[1] != b.namePrefix[1]) {
            const bool below = std::tie(a.rank, a.value, a.namePrefix[0], a.namePrefix[1]) <
                               std::tie(b.rank, b.value, b.namePrefix[0], b.namePrefix[1]);
            return order.ascending == below;
        }
        if (const auto names = keys.name(a.index).compare(keys.name(b.index)); names != 0) {
            return order.ascending == (names < 0);
        }
        const KeyView aKey{{}, keys.path(a.index)};
        const KeyView bKey{{}, keys.path(b.index)};
        if (pathOrder(entries[a.index], aKey, entries[b.index], bKey)) {
            return true;
        }
        if (pathOrder(entries[b.index], bKey, entries[a.index], aKey)) {
            return false;
        }
        return a.index < b.index;
    };
    // Each thread packs and sorts a part of its own; the sorted parts are then merged into the rows. The
    // order is total, so parts and merging give the one result.
    std::vector<std::vector<SortItem>> parts;
    std::mutex partsLock;
    forEachPartInParallel(rows.size(), 16384, [&](std::size_t first, std::size_t last) {
        std::vector<SortItem> items;
        items.reserve(last - first);
        for (std::size_t at = first; at < last; ++at) {
            items.push_back(sortItem(entries[rows[at]], keys.name(rows[at]), rows[at], order.key));
        }
        std::sort(items.begin(), items.end(), less);
        const std::lock_guard lock(partsLock);
        parts.push_back(std::move(items));
    });
    std::vector<std::size_t> next(parts.size(), 0);
    for (auto& row : rows) {
        std::size_t best = parts.size();
        for (std::size_t part = 0; part < parts.size(); ++part) {
            if (next[part] < parts[part].size() &&
                (best == parts.size() || less(parts[part][next[part]], parts[best][next[best]]))) {
                best = part;
            }
        }
        row = parts[best][next[best]++].index;
    }
    return rows;
}

} // namespace quillmere
