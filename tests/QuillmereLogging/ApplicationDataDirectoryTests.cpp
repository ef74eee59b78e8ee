/*
 * Resolves an app data folder below a temporary base directory and checks what url() does when the
 * new name, the previous name, both or neither is taken. Each test lays out the folders on disk
 * first and then asks an ApplicationDataDirectory for its url(). A second object on the same base
 * plays the part of a later launch, because a failure stays with the object that met it. The last
 * tests pass the folder on to the log writer's configuration and check how the default base is
 * picked from the environment.
 */
#include "LoggingTestSupport.h"
#include "QuillmereLogging/ApplicationDataDirectory.h"
#include "QuillmereLogging/FileLogWriter.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

// Compared in full with what(), with the writer's unavailableReason and with its last error, so
// the text has to match to the letter in all three.
const char* const conflictMessage =
    "Both Quillmere and its previous app data folder exist in Application Support. Move one aside before "
    "opening Quillmere again; neither folder has been changed.";

class ApplicationDataDirectoryTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, so temporary has to stay above the
    // paths built from it. They are only paths: no folder exists until a test or url() makes it.
    testing::TemporaryDirectory temporary;
    std::filesystem::path base = temporary / "share";
    std::filesystem::path current = base / "Quillmere";
    std::filesystem::path previous = base / "Quillmore";
};

TEST_F(ApplicationDataDirectoryTest, CreatesAPrivateEmptyFolderWhenNeitherExists) {
    // With the mask at 0 nothing strips permission bits, so the 0700 checks below see the mode
    // that was really asked for. The mask belongs to the whole process and is therefore put back.
    const mode_t previousMask = ::umask(0);
    const ApplicationDataDirectory data(base / "deeper");
    const auto url = data.url();
    ::umask(previousMask);
    EXPECT_EQ(url, base / "deeper" / "Quillmere");
    EXPECT_TRUE(std::filesystem::is_directory(url));
    EXPECT_TRUE(std::filesystem::is_empty(url));
    EXPECT_EQ(testing::permissionsOf(url), 0700u);
    // The missing parent is created as well, and just as private as the folder inside it.
    EXPECT_EQ(testing::permissionsOf(base / "deeper"), 0700u);
}

TEST_F(ApplicationDataDirectoryTest, MovesThePreviousFolderWithEverythingInIt) {
    std::filesystem::create_directories(previous / "Logs");
    testing::writeText(previous / "connections.json", "{}");
    testing::writeText(previous / "Logs" / "quillmore-2024-03-01.log", "line\n");
    ::chmod(previous.c_str(), 0750);

    const ApplicationDataDirectory data(base);
    EXPECT_EQ(data.url(), current);
    EXPECT_FALSE(std::filesystem::exists(previous));
    EXPECT_EQ(testing::contentsOf(current / "connections.json"), "{}");
    // Only the outer folder changes its name; files inside keep theirs, even with the older
    // prefix.
    EXPECT_EQ(testing::contentsOf(current / "Logs" / "quillmore-2024-03-01.log"), "line\n");
    EXPECT_EQ(testing::permissionsOf(current), 0750u); // moved, not recreated

    // A later launch finds only the new folder and moves nothing.
    const ApplicationDataDirectory relaunched(base);
    EXPECT_EQ(relaunched.url(), current);
    EXPECT_EQ(testing::contentsOf(current / "connections.json"), "{}");
}

TEST_F(ApplicationDataDirectoryTest, BothFoldersAreAConflictThatChangesNeither) {
    std::filesystem::create_directories(current);
    std::filesystem::create_directories(previous);
    testing::writeText(current / "transfers.json", "new");
    testing::writeText(previous / "transfers.json", "old");

    const ApplicationDataDirectory data(base);
    // Set in the first round and compared in the second. It outlives the handler it was taken in,
    // so it is used as an address only and never dereferenced.
    const ApplicationDataDirectory::MigrationError* first = nullptr;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            data.url();
            // Without this, a url() that returned normally would let the test pass.
            ADD_FAILURE() << "expected a conflict";
        } catch (const ApplicationDataDirectory::MigrationError& error) {
            EXPECT_EQ(error.errorCase(),
                      ApplicationDataDirectory::MigrationError::Case::conflictingDirectories);
            EXPECT_STREQ(error.what(), conflictMessage);
            if (first == nullptr) {
                first = &error;
            } else {
                EXPECT_EQ(&error, first); // the same error object, not a new resolution
            }
        }
    }
    EXPECT_EQ(testing::contentsOf(current / "transfers.json"), "new");
    EXPECT_EQ(testing::contentsOf(previous / "transfers.json"), "old");

    // After the user moves one aside, the next launch uses the other.
    std::filesystem::rename(current, temporary / "aside");
    // Needs a new object, since data keeps its error. Only the previous folder is left now, so it
    // is moved and its "old" file turns up under the new name.
    const ApplicationDataDirectory relaunched(base);
    EXPECT_EQ(relaunched.url(), current);
    EXPECT_EQ(testing::contentsOf(current / "transfers.json"), "old");
}

TEST_F(ApplicationDataDirectoryTest, AnyItemCountsAsExistingAndFailuresAreCachedForTheProcess) {
    std::filesystem::create_directories(base);
    // Just one of the two names is taken, so this is no conflict but an ordinary file system
    // error.
    testing::writeText(current, "a file in the way");
    const ApplicationDataDirectory data(base);
    EXPECT_THROW(data.url(), std::system_error);
    // With the obstacle gone a fresh attempt could succeed, so the second throw shows that the
    // first result was kept.
    std::filesystem::remove(current);
    EXPECT_THROW(data.url(), std::system_error); // not worked out again
    EXPECT_FALSE(std::filesystem::exists(current));

    // A file of the previous name conflicts with an existing folder just like a folder would.
    std::filesystem::create_directories(current);
    testing::writeText(previous, "a file");
    EXPECT_THROW(ApplicationDataDirectory(base).url(), ApplicationDataDirectory::MigrationError);
}

TEST_F(ApplicationDataDirectoryTest, LogWriterUsesLogsInsideOrFallsBackAndReportsTheReason) {
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    // Also creates the new folder, which the conflict further down depends on.
    const auto available = FileLogWriter::configurationFor(ApplicationDataDirectory(base), defaults);
    EXPECT_EQ(available.directory, current / "Logs");
    EXPECT_FALSE(available.unavailableReason.has_value());
    EXPECT_EQ(available.defaults, defaults);

    std::filesystem::create_directories(previous);
    const auto conflicted = FileLogWriter::configurationFor(ApplicationDataDirectory(base), defaults);
    // The directory is filled in even on a conflict; only the reason tells that it can't be used.
    EXPECT_EQ(conflicted.directory, current / "Logs");
    EXPECT_EQ(conflicted.unavailableReason, conflictMessage);

    // Logging is switched on so that the record is dropped because of the conflict and not because
    // of the switch.
    defaults->set(std::string(FileLogWriter::enabledKey), true);
    FileLogWriter writer(conflicted, FileLogWriterOptions{});
    writer.append("[INFO] [test] dropped\n", Date::now());
    EXPECT_EQ(writer.fetchStatus(), (LogFileStatus{0, 0, conflictMessage}));
    EXPECT_FALSE(std::filesystem::exists(current / "Logs"));
}

TEST(ApplicationDataDirectoryBase, FollowsXDGDataHomeAndFallsBackToTheHomeFolder) {
    // setenv may invalidate what getenv returned, so the values are copied. Afterwards the
    // pointers only tell whether a variable was set.
    const char* savedData = std::getenv("XDG_DATA_HOME");
    const char* savedHome = std::getenv("HOME");
    const std::string dataValue = savedData ? savedData : "";
    const std::string homeValue = savedHome ? savedHome : "";

    setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(ApplicationDataDirectory::standardBaseDirectory(), "/data/home");
    // The XDG rules accept absolute paths only, so a relative value counts as not set.
    setenv("XDG_DATA_HOME", "relative/ignored", 1);
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(ApplicationDataDirectory::standardBaseDirectory(), "/home/someone/.local/share");
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(ApplicationDataDirectory::standardBaseDirectory(), "/home/someone/.local/share");

    // A variable that was missing is removed again, as an empty one would not be the same state.
    savedData ? setenv("XDG_DATA_HOME", dataValue.c_str(), 1) : unsetenv("XDG_DATA_HOME");
    savedHome ? setenv("HOME", homeValue.c_str(), 1) : unsetenv("HOME");
}

} // namespace
} // namespace quillmere
