/*
 * Checks that a mount table turns a mount ID, read from the kernel with statx, into the name of
 * the file system mounted there.
 */
#include "QuillmereTransfers/Disk/MountTable.h"

#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits>
#include <sys/stat.h>

namespace quillmere {
namespace {

std::uint64_t mountIDOf(const char* path) {
    struct statx status {};
    EXPECT_EQ(::statx(AT_FDCWD, path, 0, STATX_MNT_ID, &status), 0);
    // The kernel sets this bit when it has filled in stx_mnt_id; without it the ID returned would
    // mean nothing.
    EXPECT_NE(status.stx_mask & STATX_MNT_ID, 0u);
    return status.stx_mnt_id;
}

TEST(MountTableTests, NamesTheKindOfEachMountAskedForAndNothingForAMountNotListed) {
    MountTable table;
    const std::uint64_t proc = mountIDOf("/proc");
    EXPECT_EQ(table.fileSystemOf(proc), "proc");
    EXPECT_EQ(table.fileSystemOf(std::numeric_limits<std::uint64_t>::max()), "");
    // Asked again, from what it read the first time.
    EXPECT_EQ(table.fileSystemOf(proc), "proc");
    EXPECT_FALSE(table.fileSystemOf(mountIDOf("/")).empty());
}

} // namespace
} // namespace quillmere
