/*
 * Checks a set of remote paths that can be held as marked rows of a listing, as plain strings, or
 * as both at once. Whatever holds them, equality, size and iteration must go by the paths
 * themselves. The tests also move sets from one listing to another and insert into copies.
 */
#include "QuillmereUI/ConnectionWindow/PathSet.h"
#include "QuillmereUI/ConnectionWindow/RemoteListing.h"

#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace quillmere {
namespace {

// The name is cut out before the path is moved away. "/d/a" gives "a"; without a slash, npos + 1
// wraps to 0 and the whole string is the name.
RemoteEntry at(std::string path) {
    RemoteEntry made;
    made.name = path.substr(path.rfind('/') + 1);
    made.path = std::move(path);
    return made;
}

// Copies into an ordered set, so the checks do not depend on the order in which a PathSet
// iterates.
std::set<std::string> sorted(const PathSet& paths) {
    return {paths.begin(), paths.end()};
}

TEST(PathSet, MarkedEntriesAndPathStringsAreOneSet) {
    // "/d/t" is listed twice.
    const auto listing = RemoteListing::make({at("/d/a"), at("/d/b"), at("/d/t"), at("/d/c"), at("/d/t")});

    // Rows 4 and 2 both hold "/d/t" and row 0 is given twice, so four marks come down to two
    // paths.
    const PathSet marked(listing, {4, 0, 2, 0});
    EXPECT_EQ(marked.size(), 2u) << "a path listed twice counts once";
    EXPECT_EQ(sorted(marked), (std::set<std::string>{"/d/a", "/d/t"}));
    EXPECT_TRUE(marked.contains("/d/t"));
    EXPECT_FALSE(marked.contains("/d/b"));
    EXPECT_FALSE(marked.contains("/elsewhere"));
    EXPECT_TRUE(marked.marks(2));
    EXPECT_EQ(marked.listing(), listing);

    // Equal by content, whatever holds it.
    EXPECT_EQ(marked, (PathSet{"/d/t", "/d/a"}));
    EXPECT_NE(marked, (PathSet{"/d/t", "/d/b"}));
    EXPECT_NE(marked, (PathSet{"/d/t"}));
    EXPECT_EQ(PathSet(listing, {}), PathSet());
    EXPECT_TRUE(PathSet().empty());

    // Paths moved onto a listing keep the ones it lacks as strings; within() drops them.
    const PathSet loose{"/d/b", "/gone"};
    const PathSet moved = loose.over(listing);
    EXPECT_EQ(moved.listing(), listing);
    // "/d/b" is row 1 of the listing, so the string has become a mark.
    EXPECT_TRUE(moved.marks(1));
    EXPECT_EQ(moved, loose);
    EXPECT_EQ(sorted(moved), (std::set<std::string>{"/d/b", "/gone"}));
    EXPECT_EQ(loose.within(listing), PathSet{"/d/b"});
    const auto other = RemoteListing::make({at("/d/t"), at("/d/z")});
    EXPECT_EQ(marked.within(other), PathSet{"/d/t"});
    EXPECT_EQ(marked.within(other).listing(), other);
}

TEST(PathSet, ACopyIsNotChangedByInsertingIntoTheOther) {
    const auto listing = RemoteListing::make({at("/d/a"), at("/d/b")});
    const PathSet original(listing, {0});
    PathSet changed = original;
    // The three inserts take different ways: a path of the listing, one outside it, and one
    // already in the set. The size grows from 1 to 3.
    changed.insert("/d/b");
    changed.insert("/else");
    changed.insert("/d/a");
    EXPECT_EQ(original, PathSet{"/d/a"});
    EXPECT_EQ(changed, (PathSet{"/d/a", "/d/b", "/else"}));
    EXPECT_EQ(changed.size(), 3u);

    PathSet built;
    built.insert("/x");
    built.insert("/x");
    EXPECT_EQ(built, PathSet{"/x"});
}

} // namespace
} // namespace quillmere
