#include "QuillmereUI/ConnectionWindow/RemoteSort.h"

#include "QuillmereCore/Unicode.h"

#include <algorithm>
#include <compare>
#include <numeric>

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

RemoteSortKey remoteSortKey(const RemoteEntry& entry) {
    const bool ascii = std::all_of(entry.path.begin(), entry.path.end(),
                                   [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
    return {unicode::localizedStandardSortKey(entry.name), ascii ? std::string() : unicode::nfc(entry.path)};
}

namespace {

std::strong_ordering compareNames(const RemoteSortKey& a, const RemoteSortKey& b) {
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
std::strong_ordering comparePrimary(const RemoteEntry& a, const RemoteSortKey& aKey, const RemoteEntry& b,
                                    const RemoteSortKey& bKey, RemoteSort::Key key) {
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

} // namespace

bool remoteEntryOrder(const RemoteEntry& a, const RemoteSortKey& aKey, const RemoteEntry& b,
                      const RemoteSortKey& bKey, const std::optional<RemoteSort>& sort) {
    const RemoteSort order = sort.value_or(RemoteSort());
    const std::strong_ordering primary = comparePrimary(a, aKey, b, bKey, order.key);
    if (primary == 0) {
        return (aKey.path.empty() ? a.path : aKey.path) < (bKey.path.empty() ? b.path : bKey.path);
    }
    return order.ascending ? primary < 0 : primary > 0;
}

bool remoteEntryOrder(const RemoteEntry& a, const RemoteEntry& b, const std::optional<RemoteSort>& sort) {
    return remoteEntryOrder(a, remoteSortKey(a), b, remoteSortKey(b), sort);
}

std::vector<std::uint32_t> sortedRowOrder(const std::vector<RemoteEntry>& entries,
                                          const std::vector<RemoteSortKey>& keys,
                                          const std::optional<RemoteSort>& sort) {
    std::vector<std::uint32_t> rows(entries.size());
    std::iota(rows.begin(), rows.end(), 0u);
    std::stable_sort(rows.begin(), rows.end(), [&](std::uint32_t left, std::uint32_t right) {
        return remoteEntryOrder(entries[left], keys[left], entries[right], keys[right], sort);
    });
    return rows;
}

} // namespace quillmere
