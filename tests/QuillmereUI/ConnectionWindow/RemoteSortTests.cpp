/*
 * Checks how a remote directory listing is ordered, from the saved preference down to the row
 * order a table shows. Small cases spell out the comparison rules pair by pair. Generated listings
 * full of ties then check that the comparison is a strict weak order and that sortedRowOrder
 * agrees with it, both with keys built one by one and with keys built for a whole listing. The
 * last tests go through RemoteListing, which adds path lookup and hidden entries. Every test
 * builds its own data, and the random ones use fixed seeds, so a failure repeats.
 */
#include "QuillmereUI/ConnectionWindow/RemoteListing.h"
#include "QuillmereUI/ConnectionWindow/RemoteSort.h"

#include <gtest/gtest.h>
#include <numeric>
#include <random>

namespace quillmere {
namespace {

using Key = RemoteSort::Key;

// The earliest date a listing can carry in practice: year 1 of the common era.
constexpr Date distantPast{-63114076800.0};

// Size and date default to absent, which the order treats differently from zero or a very old
// date, so a case has to pass them to get real values.
RemoteEntry entry(std::string name, std::string path, std::optional<std::uint64_t> size = std::nullopt,
                  std::optional<Date> date = std::nullopt, RemoteEntryKind kind = RemoteEntryKind::file) {
    return RemoteEntry{std::move(name), std::move(path), kind, size, date, false};
}

RemoteEntry named(std::string name, std::optional<std::uint64_t> size = std::nullopt,
                  std::optional<Date> date = std::nullopt, RemoteEntryKind kind = RemoteEntryKind::file) {
    // The path has to be built before name is moved from on the next line. named("b") gives the
    // path "/d/b", which the listing test looks up.
    std::string path = "/d/" + name;
    return entry(std::move(name), std::move(path), size, date, kind);
}

TEST(RemoteSort, ReadsTheSavedOrderWithItsFallbacks) {
    struct Case {
        const char* name;
        std::optional<UserDefaultsValue> key;
        std::optional<UserDefaultsValue> ascending;
        RemoteSort expected;
    };
    // Key and direction fall back separately. An unknown or non-string key becomes name, while a
    // missing or non-Boolean direction takes the default of the resulting key: descending for
    // modified, ascending for name and size. So "date" with false gives names descending, not the
    // plain default.
    const Case cases[] = {
        {"nothing saved", std::nullopt, std::nullopt, {Key::name, true}},
        {"size", std::string("size"), std::nullopt, {Key::size, true}},
        {"dates start newest first", std::string("modified"), std::nullopt, {Key::modified, false}},
        {"dates ascending when saved so", std::string("modified"), true, {Key::modified, true}},
        {"a key in capitals is unknown", std::string("Size"), std::nullopt, {Key::name, true}},
        {"an unknown key keeps the saved direction", std::string("date"), false, {Key::name, false}},
        {"a key that is not a string", std::int64_t{1}, std::nullopt, {Key::name, true}},
        {"a direction that is not a Boolean",
         std::string("modified"),
         std::string("false"),
         {Key::modified, false}},
        {"a text direction for names", std::string("name"), std::string("false"), {Key::name, true}},
    };
    for (const auto& testCase : cases) {
        InMemoryUserDefaults defaults;
        // An empty optional leaves the setting out of the store altogether, which is a different
        // case from a value of the wrong type.
        if (testCase.key) {
            defaults.set("remoteSortKey", *testCase.key);
        }
        if (testCase.ascending) {
            defaults.set("remoteSortAscending", *testCase.ascending);
        }
        EXPECT_EQ(RemoteSort(defaults), testCase.expected) << testCase.name;
    }
}

TEST(RemoteSort, SavesBothValuesAndReadsThemBack) {
    for (const Key key : RemoteSort::allKeys) {
        for (const bool ascending : {true, false}) {
            // A fresh store for each pair keeps values from an earlier round from satisfying the
            // checks.
            InMemoryUserDefaults defaults;
            const RemoteSort sort(key, ascending);
            sort.save(defaults);
            // The stored form is checked as well as the round trip, because a save and a load that
            // changed together would still agree with each other while no longer reading settings
            // already on disk.
            EXPECT_EQ(defaults.stringValue("remoteSortKey"), std::string(RemoteSort::rawValue(key)));
            EXPECT_EQ(defaults.boolValue("remoteSortAscending"), ascending);
            EXPECT_EQ(RemoteSort(defaults), sort);
        }
    }
}

TEST(RemoteSort, MapsToAndFromTheHeaderIndicator) {
    for (const Key key : RemoteSort::allKeys) {
        for (const bool ascending : {true, false}) {
            const RemoteSort sort(key, ascending);
            EXPECT_EQ(RemoteSort::fromIndicator(sort.column(), sort.order()), sort);
        }
    }
    // A column outside the sortable ones gives no order at all; it does not fall back to name as
    // an unknown saved key does.
    EXPECT_EQ(RemoteSort::fromIndicator(3, Qt::AscendingOrder), std::nullopt);
    EXPECT_EQ(RemoteSort::fromIndicator(-1, Qt::AscendingOrder), std::nullopt);
}

TEST(RemoteSort, OrdersEntriesAsAFileManagerDoes) {
    // A directory without a size, used below to show that a missing size counts as zero: it ties
    // with an empty file, and "folder" then comes before "zero" by name.
    const auto folder = named("folder", std::nullopt, std::nullopt, RemoteEntryKind::directory);
    struct Case {
        const char* name;
        std::optional<RemoteSort> sort;
        RemoteEntry above;
        RemoteEntry below;
    };
    // Ties on size or date go to the name, which follows the chosen direction, and then to the
    // path, which stays ascending. With size descending, "b" comes before "a" at 5 bytes each, yet
    // "/a/x" still comes before "/b/x". Digit runs compare as numbers, so file2 precedes file10
    // although the character 1 sorts before 2.
    const Case cases[] = {
        {"digit runs by value", RemoteSort(Key::name, true), named("file2"), named("file10")},
        {"letters before case", RemoteSort(Key::name, true), named("apple"), named("Banana")},
        {"descending names", RemoteSort(Key::name, false), named("b"), named("a")},
        {"empty file and sizeless folder tie, by name", RemoteSort(Key::size, true), folder,
         named("zero", 0)},
        {"one byte after an empty file", RemoteSort(Key::size, true), named("zero", 0), named("one", 1)},
        {"one byte after a sizeless folder", RemoteSort(Key::size, true), folder, named("one", 1)},
        {"equal sizes by name, descending", RemoteSort(Key::size, false), named("b", 5), named("a", 5)},
        {"same name and size: path, ascending", RemoteSort(Key::size, true), entry("x", "/a/x", 5),
         entry("x", "/b/x", 5)},
        {"same name and size: path, also descending", RemoteSort(Key::size, false), entry("x", "/a/x", 5),
         entry("x", "/b/x", 5)},
        {"undated before dated", RemoteSort(Key::modified, true), named("z"), named("a", 1, Date{10})},
        {"undated after dated, descending", RemoteSort(Key::modified, false), named("a", 1, Date{10}),
         named("z")},
        {"older first", RemoteSort(Key::modified, true), named("z", 1, Date{10}), named("a", 1, Date{20})},
        {"equal dates by name", RemoteSort(Key::modified, true), named("a", 1, Date{10}),
         named("b", 9, Date{10})},
        // A missing date is older than every date, the distant past included; the name does not decide.
        {"undated before the distant past", RemoteSort(Key::modified, true), named("z"),
         named("a", 1, distantPast)},
        {"the distant past before undated, descending", RemoteSort(Key::modified, false),
         named("a", 1, distantPast), named("z")},
        {"no order: by name", std::nullopt, named("apple"), named("Banana")},
        {"no order: then by path", std::nullopt, entry("same", "/a/same"), entry("same", "/b/same")},
    };
    // Asking both ways round matters: a comparison that answered true for everything would pass
    // the first check, and one that saw a tie would pass the second.
    for (const auto& testCase : cases) {
        EXPECT_TRUE(remoteEntryOrder(testCase.above, testCase.below, testCase.sort)) << testCase.name;
        EXPECT_FALSE(remoteEntryOrder(testCase.below, testCase.above, testCase.sort)) << testCase.name;
    }
}

// Entries that tie in every way the order looks at: undated ones, ones at the distant past, equal sizes,
// names that differ only in case or composition, one path listed twice.
std::vector<RemoteEntry> awkwardEntries(std::mt19937& random, std::size_t count) {
    // The two accented names look the same but differ in bytes: one uses a single composed
    // character, the other an e followed by a combining accent.
    const std::vector<std::string> names = {
        "a", "A", "b", "file2", "file10", "caf\xC3\xA9", "cafe\xCC\x81", ".hidden", "Zebra", ""};
    const std::vector<std::string> folders = {"/x", "/y"};
    // Listing Date{5} twice, like size 1 below, doubles its chance of being drawn and so makes
    // ties more frequent.
    const std::vector<std::optional<Date>> dates = {std::nullopt, distantPast, Date{0}, Date{5}, Date{5}};
    const std::vector<std::optional<std::uint64_t>> sizes = {std::nullopt, 0, 1, 1, 1000};
    std::vector<RemoteEntry> entries;
    // Each draw stands in its own statement, so the sequence is fixed for a given seed. Adding or
    // reordering draws changes every entry generated after that point.
    for (std::size_t index = 0; index < count; ++index) {
        const auto& name = names[random() % names.size()];
        RemoteEntry made;
        made.name = name;
        made.path = folders[random() % folders.size()] + "/" + name;
        made.kind = random() % 3 == 0 ? RemoteEntryKind::directory : RemoteEntryKind::file;
        made.byteCount = sizes[random() % sizes.size()];
        made.modificationDate = dates[random() % dates.size()];
        entries.push_back(std::move(made));
    }
    return entries;
}

TEST(RemoteSort, IsAStrictWeakOrderForEveryColumnAndDirection) {
    std::mt19937 random(20240102);
    // Ten names in two folders give only 20 possible paths, so 36 entries are certain to repeat
    // some.
    const auto entries = awkwardEntries(random, 36);
    std::vector<RemoteSortKey> keys;
    for (const auto& made : entries) {
        keys.push_back(remoteSortKey(made));
    }
    const RemoteSortKeys listingKeys(entries);
    // The empty optional stands for no chosen order, which sorts by name and then path and has to
    // meet the same rules as the others.
    std::vector<std::optional<RemoteSort>> sorts = {std::nullopt};
    for (const Key key : RemoteSort::allKeys) {
        sorts.emplace_back(RemoteSort(key, true));
        sorts.emplace_back(RemoteSort(key, false));
    }
    const std::size_t n = entries.size();
    for (const auto& sort : sorts) {
        SCOPED_TRACE(sort ? std::string(RemoteSort::rawValue(sort->key)) + (sort->ascending ? " up" : " down")
                          : std::string("no order"));
        // Holds the answer for every ordered pair, so the triple loop below looks results up
        // instead of comparing again for each of its 36 × 36 × 36 combinations.
        std::vector<std::vector<bool>> less(n, std::vector<bool>(n));
        for (std::size_t a = 0; a < n; ++a) {
            for (std::size_t b = 0; b < n; ++b) {
                less[a][b] = remoteEntryOrder(entries[a], keys[a], entries[b], keys[b], sort);
                // The overload taking prepared keys must agree with the one that takes entries
                // alone, or rows sorted with keys would break the order checked here.
                ASSERT_EQ(less[a][b], remoteEntryOrder(entries[a], entries[b], sort)) << a << " " << b;
            }
        }
        for (std::size_t a = 0; a < n; ++a) {
            ASSERT_FALSE(less[a][a]) << "irreflexive at " << a;
            for (std::size_t b = 0; b < n; ++b) {
                ASSERT_FALSE(less[a][b] && less[b][a]) << "asymmetric at " << a << " " << b;
                for (std::size_t c = 0; c < n; ++c) {
                    ASSERT_FALSE(less[a][b] && less[b][c] && !less[a][c]) << "transitive at " << a << b << c;
                    // Two entries tie when neither comes before the other. Ties must carry over,
                    // as standard sorting algorithms require: if an undated entry tied with every
                    // date, dates 5 and 10 would both tie with it and still differ from each
                    // other.
                    const bool abTie = !less[a][b] && !less[b][a];
                    const bool bcTie = !less[b][c] && !less[c][b];
                    const bool acTie = !less[a][c] && !less[c][a];
                    ASSERT_FALSE(abTie && bcTie && !acTie) << "ties transitive at " << a << b << c;
                }
            }
        }
        // The table's row order follows the same order and keeps listed order among ties.
        const auto rows = sortedRowOrder(entries, listingKeys, sort);
        ASSERT_EQ(rows.size(), n);
        // Comparing neighbours is enough, since the order was just shown to be transitive.
        for (std::size_t row = 1; row < n; ++row) {
            const auto previous = rows[row - 1];
            const auto current = rows[row];
            ASSERT_FALSE(less[current][previous]) << "row " << row;
            if (!less[previous][current]) {
                ASSERT_LT(previous, current) << "stable at row " << row;
            }
        }
    }
}

TEST(RemoteSort, ALongListingIsKeyedAndSortedInPartsAsOneWould) {
    // Long enough for keying and sorting to run in parts on several threads and be merged.
    std::mt19937 random(20261215);
    auto entries = awkwardEntries(random, 40'000);
    // Every seventh name gets a number, which adds many distinct names with digit runs. The path
    // stays as it was, so name and path keys no longer match up. This has to happen before the
    // keys are built from the names.
    for (std::size_t index = 0; index < entries.size(); index += 7) {
        entries[index].name += " report " + std::to_string(random() % 100'000);
    }
    const RemoteSortKeys keys(entries);
    ASSERT_EQ(keys.size(), entries.size());
    // Each position is compared with a key made on its own, so an entry skipped, repeated or
    // shifted where two parts meet would show up.
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const RemoteSortKey single = remoteSortKey(entries[index]);
        ASSERT_EQ(keys.name(index), single.name) << index;
        ASSERT_EQ(keys.path(index), single.path) << index;
    }
    for (const auto& sort :
         {RemoteSort(Key::name, true), RemoteSort(Key::size, false), RemoteSort(Key::modified, true)}) {
        SCOPED_TRACE(std::string(RemoteSort::rawValue(sort.key)));
        const auto rows = sortedRowOrder(entries, keys, sort);
        ASSERT_EQ(rows.size(), entries.size());
        // With the row count already equal to the entry count, seeing no index twice means that no
        // entry was lost in merging.
        std::vector<bool> seen(entries.size());
        for (std::size_t row = 0; row < rows.size(); ++row) {
            ASSERT_FALSE(seen[rows[row]]) << "row " << row;
            seen[rows[row]] = true;
            if (row == 0) {
                continue;
            }
            const auto previous = rows[row - 1];
            const auto current = rows[row];
            // Neighbours are compared directly here, because a table of all pairs would need 1.6
            // billion answers for 40,000 entries.
            ASSERT_FALSE(remoteEntryOrder(entries[current], entries[previous], sort)) << "row " << row;
            if (!remoteEntryOrder(entries[previous], entries[current], sort)) {
                ASSERT_LT(previous, current) << "stable at row " << row;
            }
        }
    }
}

TEST(RemoteSort, AListingIndexesPathsAndSetsHiddenEntriesApart) {
    // Positions matter below: .profile is 0, b is 1, a is 3, and the path "/d/t" is listed at both
    // 2 and 4.
    const auto listing = RemoteListing::make(
        {named(".profile"), named("b"), entry("twice", "/d/t"), named("a"), entry("twice", "/d/t")});
    EXPECT_EQ(listing->indexOf("/d/b"), 1u);
    EXPECT_EQ(listing->indexOf("/d/missing"), RemoteListing::noEntry);
    EXPECT_EQ(listing->indexOf(""), RemoteListing::noEntry);
    // A path listed twice is found at its first position, and nextWithSamePath leads on to the
    // later one until it returns noEntry.
    const auto first = listing->indexOf("/d/t");
    ASSERT_EQ(first, 2u);
    EXPECT_EQ(listing->nextWithSamePath(first), 4u);
    EXPECT_EQ(listing->nextWithSamePath(4), RemoteListing::noEntry);

    ASSERT_TRUE(listing->hasHidden());
    // Leaving hidden entries out keeps the listed order and closes the gap, so shown[3] is the
    // entry at position 4 of the listing.
    const auto shown = listing->shownEntries(false);
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown.front().name, "b");
    EXPECT_EQ(shown[3].name, "twice");
    std::vector<std::string> names;
    for (const auto& listed : shown) {
        names.push_back(listed.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"b", "twice", "a", "twice"}));
    EXPECT_EQ(listing->shownEntries(true).size(), 5u);
    // Rows hold positions in the full listing even when hidden entries are left out, so a is 3
    // here and not 2. The two entries named "twice" tie completely and stay in listed order.
    EXPECT_EQ(*listing->sortedRows(RemoteSort(), false), (std::vector<std::uint32_t>{3, 1, 2, 4}));
    EXPECT_EQ(*listing->sortedRows(RemoteSort(), true), (std::vector<std::uint32_t>{0, 3, 1, 2, 4}));
    EXPECT_FALSE(RemoteListing::make({named("a")})->hasHidden());
}

TEST(RemoteSort, AListingMadeForAnOrderBringsTheSameRowsAsSortingLater) {
    std::mt19937 random(7);
    // The names drawn from include ".hidden", so the two showHidden settings can give different
    // rows.
    const auto entries = awkwardEntries(random, 300);
    for (const Key key : RemoteSort::allKeys) {
        for (const bool ascending : {true, false}) {
            const RemoteSort sort(key, ascending);
            // One listing is told the order when it is made and the other only when rows are asked
            // for; both must give identical rows, ties included.
            const auto made = RemoteListing::make(entries, {}, sort);
            const auto plain = RemoteListing::make(entries);
            for (const bool showHidden : {true, false}) {
                EXPECT_EQ(*made->sortedRows(sort, showHidden), *plain->sortedRows(sort, showHidden))
                    << RemoteSort::rawValue(key) << ascending << showHidden;
            }
        }
    }
}

} // namespace
} // namespace quillmere
