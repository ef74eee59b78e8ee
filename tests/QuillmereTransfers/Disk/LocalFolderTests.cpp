#include "QuillmereTransfers/Disk/LocalFolder.h"
#include "support/TemporaryDirectory.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace quillmere {
namespace {

using testing::TemporaryDirectory;

struct stat statusAt(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

void expectHolds(const LocalFolder& folder, const std::filesystem::path& path) {
    const struct stat status = statusAt(path);
    EXPECT_EQ(folder.device(), status.st_dev) << path;
    EXPECT_EQ(folder.inode(), status.st_ino) << path;
}

// The device and inode a folder showed when it was opened are what callers compare a path's item with and
// key shared syncs by: each way of reaching a folder gives its own, and a held folder keeps them wherever it
// is moved.
TEST(LocalFolder, KnowsTheFolderItHoldsWhicheverWayItWasReached) {
    TemporaryDirectory directory;
    std::filesystem::create_directories(directory / "outer" / "inner");
    const LocalFolder outer = LocalFolder::open((directory / "outer").string());
    const LocalFolder inner = outer.openFolder("inner");
    const LocalFolder copy = inner.duplicate();
    expectHolds(outer, directory / "outer");
    expectHolds(inner, directory / "outer" / "inner");
    expectHolds(copy, directory / "outer" / "inner");
    EXPECT_NE(outer.inode(), inner.inode());

    std::filesystem::rename(directory / "outer" / "inner", directory / "moved");
    expectHolds(inner, directory / "moved");
    // Another folder put at the old name is another item.
    std::filesystem::create_directory(directory / "outer" / "inner");
    EXPECT_NE(statusAt(directory / "outer" / "inner").st_ino, inner.inode());
}

} // namespace
} // namespace quillmere
