#include "DownloadTestSupport.h"
#include "QuillmereTransfers/LocalFolder.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace quillmere::testing;

// What a crash leaves of a move by link is removed by name, so the name must lead to the very file held
// open, and never be its last name.
TEST(LocalFolder, RemovesOnlyAnotherNameOfTheHeldFile) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> make; // makes "other" beside the held "file"
        bool removed;
    };
    const Case cases[] = {
        {"a second link",
         [](const fs::path& folder) { fs::create_hard_link(folder / "file", folder / "other"); }, true},
        {"a copy", [](const fs::path& folder) { fs::copy_file(folder / "file", folder / "other"); }, false},
        {"a symbolic link",
         [](const fs::path& folder) { fs::create_symlink(folder / "file", folder / "other"); }, false},
        {"nothing", [](const fs::path&) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory directory;
        writeFileAtomically(directory / "file", "data");
        c.make(directory.path());
        const LocalFolder folder = LocalFolder::open(directory.path().string());
        const FileDescriptor held = folder.openItem("file");

        const bool existed = fs::exists(fs::symlink_status(directory / "other"));
        EXPECT_EQ(folder.removeOtherName("other", held.get()), c.removed);
        EXPECT_EQ(fs::exists(fs::symlink_status(directory / "other")), existed && !c.removed);
        EXPECT_FALSE(folder.removeOtherName("file", held.get())) << "never the file's only name";
        EXPECT_EQ(fileText(directory / "file"), "data");
    }
}

} // namespace
} // namespace quillmere
