#include "QuillmereUI/Transfers/TransferRowContentCache.h"

#include <gtest/gtest.h>
#include <vector>

namespace quillmere {
namespace {

TransferRowContent titled(const char* title) {
    TransferRowContent content;
    content.title = QString::fromLatin1(title);
    return content;
}

// The cache holds no more rows than its capacity, lets go of the longest unused first (a look-up counts as a
// use), and forgets a row on request.
TEST(TransferRowContentCache, KeepsTheRowsUsedLastUpToItsCapacity) {
    TransferRowContentCache cache(3);
    const std::vector<UUID> jobs{UUID::random(), UUID::random(), UUID::random(), UUID::random()};
    cache.insert(jobs[0], titled("a"));
    cache.insert(jobs[1], titled("b"));
    cache.insert(jobs[2], titled("c"));
    ASSERT_NE(cache.find(jobs[0]), nullptr); // now b is the longest unused
    cache.insert(jobs[3], titled("d"));
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.find(jobs[1]), nullptr);
    EXPECT_EQ(cache.find(jobs[0])->title, "a");
    EXPECT_EQ(cache.find(jobs[3])->title, "d");

    cache.insert(jobs[3], titled("d2")); // a new text for a kept row replaces it
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.find(jobs[3])->title, "d2");
    cache.erase(jobs[2]);
    EXPECT_EQ(cache.find(jobs[2]), nullptr);
    EXPECT_EQ(cache.size(), 2u);
}

} // namespace
} // namespace quillmere
