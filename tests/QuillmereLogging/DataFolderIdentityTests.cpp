/*
 * Reads the identifier kept in a data folder and checks that it lasts only once record() has
 * written it. Later reads then return that same identifier, and a file that holds none is refused,
 * not replaced.
 */
#include "LoggingTestSupport.h"
#include "QuillmereLogging/DataFolderIdentity.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

TEST(DataFolderIdentity, IsWrittenOnceWhenFirstRecordedForTheUserAloneAndReadBackUnchanged) {
    testing::TemporaryDirectory folder;
    testing::TemporaryDirectory other;
    const std::filesystem::path file = folder / "data-folder-id";
    // What a write cut short by a crash leaves beside the name.
    const std::filesystem::path leftover = folder / ".data-folder-id.0123456789ab.tmp";
    testing::writeText(leftover, "0F8E2B1C");

    const auto identity = DataFolderIdentity::read(folder.path());
    EXPECT_FALSE(std::filesystem::exists(file)) << "reading writes nothing";
    // The one change a read makes is to clear away such a leftover.
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_NE(DataFolderIdentity::read(folder.path())->id(), identity->id()) << "none kept yet";

    identity->record();
    EXPECT_EQ(testing::contentsOf(file), identity->id().uuidString() + "\n");
    EXPECT_EQ(testing::permissionsOf(file), 0600u);

    const auto reread = DataFolderIdentity::read(folder.path());
    EXPECT_EQ(reread->id(), identity->id());
    // Recording an identity that came from the file leaves the contents as they were.
    reread->record();
    EXPECT_EQ(testing::contentsOf(file), identity->id().uuidString() + "\n");
    EXPECT_NE(DataFolderIdentity::read(other.path())->id(), identity->id());
}

TEST(DataFolderIdentity, AFileWithoutAnIdentifierFailsAndIsLeftAsItIs) {
    testing::TemporaryDirectory folder;
    // The last text is a UUID without its final group of twelve digits, so a partly valid
    // identifier must fail too.
    for (const char* contents : {"", "not an identifier\n", "0F8E2B1C-3D4A-4B5C-9D6E\n"}) {
        SCOPED_TRACE(contents);
        testing::writeText(folder / "data-folder-id", contents);
        EXPECT_THROW(DataFolderIdentity::read(folder.path()), DataFolderIdentity::UnreadableError);
        EXPECT_EQ(testing::contentsOf(folder / "data-folder-id"), contents);
    }
}

} // namespace
} // namespace quillmere
