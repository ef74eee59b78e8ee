/*
 * Runs the atomic file writer, the bounded reader and the defaults stores against real files in a
 * fresh TemporaryDirectory per test; one test uses the in-memory store and needs no disk.
 * writeFileAtomically is both a subject and the tool that plants fixtures such as damaged JSON,
 * leftover temporaries and a file standing where a folder is needed. Persistence is checked by
 * opening another FileUserDefaults on the same path, because asking the object that wrote a value
 * would only prove what it holds in memory.
 */
#include "QuillmereCore/BoundedRead.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/UserDefaults.h"
#include "support/TemporaryDirectory.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace quillmere {
namespace {

using testing::TemporaryDirectory;

TEST(DurableFile, ReplacesContentsWithoutLeavingTemporaryFiles) {
    TemporaryDirectory folder;
    auto file = folder / "data.json";
    writeFileAtomically(file, "first");
    writeFileAtomically(file, "second");
    EXPECT_EQ(readFile(file), "second");
    struct stat info {};
    // The mask keeps just the permission bits of st_mode, which also carries the file type. 0600
    // means the owner can read and write and nobody else has access.
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
    // A default-constructed iterator marks the end, so the distance is the number of entries. One
    // entry is data.json alone; a temporary left by either write would make it two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST(DurableFile, FailureLeavesTheOldFileAndNoLeftovers) {
    TemporaryDirectory folder;
    auto file = folder / "data.json";
    writeFileAtomically(file, "kept");
    // A directory already holds the target name here, and the next write has no parent folder at
    // all. Both must surface as std::system_error, not as a silent failure.
    std::filesystem::create_directory(folder / "blocker");
    EXPECT_THROW(writeFileAtomically(folder / "blocker", "x"), std::system_error);
    EXPECT_THROW(writeFileAtomically(folder / "missing" / "f", "x"), std::system_error);
    EXPECT_EQ(readFile(file), "kept");
    // The two entries are data.json and blocker. A temporary abandoned by the failed write onto
    // blocker would be a third.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 2);
}

TEST(DurableFile, TemporaryDirectoriesArePrivate) {
    TemporaryDirectory folder("quillmere-private-");
    struct stat info {};
    ASSERT_EQ(::stat(folder.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700);
}

TEST(DurableFile, ABoundedReadTakesOnlyARegularFileWithinTheLimitAndNeverWaits) {
    TemporaryDirectory folder;
    // Creates the file and returns its path, so a row of the table below can make its fixture and
    // name it in one expression.
    const auto write = [&](const char* name, std::string_view contents) {
        writeFileAtomically(folder.path() / name, contents);
        return folder.path() / name;
    };
    // Opening a FIFO for reading normally blocks until a writer appears. None ever does here, so a
    // reader that simply opened it would hang the test instead of failing it.
    const auto fifo = folder.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The call to write runs first as an argument, so the link's target exists and the "four" row
    // can use the same file.
    std::filesystem::create_symlink(write("four", "abcd"), folder.path() / "link");
    struct Case {
        std::filesystem::path path;
        std::optional<std::string> contents;
    };
    // Every row is read with a limit of 4 bytes. "abcd" has exactly 4 and is returned, "abcde" has
    // 5 and gives nullopt, and an empty file gives an empty string, which is not the same as
    // nullopt. The link is followed to its file, while the FIFO, the endless device and the folder
    // are refused because they are not regular files.
    const std::vector<Case> cases{
        {folder.path() / "four", "abcd"},
        {folder.path() / "link", "abcd"},
        {write("empty", ""), ""},
        {write("five", "abcde"), std::nullopt},
        {fifo, std::nullopt},
        {"/dev/zero", std::nullopt},
        {folder.path(), std::nullopt},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(readRegularFile(row.path, 4), row.contents);
    }
    // A missing file is reported by exception, unlike an unsuitable one, which gives nullopt. The
    // try block is there so the error code can be checked as well as the type.
    try {
        readRegularFile(folder.path() / "missing", 4);
        ADD_FAILURE() << "a missing file is an error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
}

TEST(UserDefaultsTest, TypedReadsFallBackOnMissingOrWrongType) {
    InMemoryUserDefaults defaults;
    defaults.set("flag", true);
    defaults.set("count", std::int64_t{3});
    EXPECT_EQ(defaults.boolValue("flag"), true);
    // The key exists but holds an integer. The 3 is not converted to true; a wrong type reads just
    // like a missing key.
    EXPECT_EQ(defaults.boolValue("count"), std::nullopt);
    EXPECT_EQ(defaults.integerValue("count"), 3);
    EXPECT_EQ(defaults.stringValue("absent"), std::nullopt);
    defaults.remove("flag");
    EXPECT_EQ(defaults.boolValue("flag"), std::nullopt);
}

TEST(UserDefaultsTest, FileDefaultsPersistEveryTypeExactly) {
    TemporaryDirectory folder;
    // Neither config nor Quillmere exists yet, so the store has to create both folders before its
    // file can be written.
    auto file = folder / "config" / "Quillmere" / "defaults.json";
    {
        // The inner scope destroys this object before the file is read again, so the values below
        // can come only from disk.
        FileUserDefaults defaults(file);
        defaults.set("b", false);
        defaults.set("i", std::int64_t{-42});
        // 0.1 has no exact binary form. The equality check after rereading holds only if the
        // stored text leads back to the very same double.
        defaults.set("d", 0.1);
        defaults.set("s", std::string("Glass"));
        defaults.set("t", Date{123456.789});
        // The bytes 0 and 255 are the two ends of the range and are not printable text, so they
        // show that binary data survives a text file.
        defaults.set("x", Bytes{0, 255});
        defaults.set("gone", true);
        defaults.remove("gone");
    }
    FileUserDefaults reread(file);
    EXPECT_EQ(reread.boolValue("b"), false);
    EXPECT_EQ(reread.integerValue("i"), -42);
    EXPECT_EQ(reread.doubleValue("d"), 0.1);
    EXPECT_EQ(reread.stringValue("s"), "Glass");
    EXPECT_EQ(reread.dateValue("t"), Date{123456.789});
    EXPECT_EQ(reread.dataValue("x"), (Bytes{0, 255}));
    EXPECT_EQ(reread.object("gone"), std::nullopt);
}

TEST(UserDefaultsTest, DamagedFileStartsEmpty) {
    TemporaryDirectory folder;
    auto file = folder / "defaults.json";
    writeFileAtomically(file, "{not json");
    // Content that does not parse must not make opening throw. The store starts without values,
    // and the next set replaces the damaged file with a readable one.
    FileUserDefaults defaults(file);
    EXPECT_EQ(defaults.object("anything"), std::nullopt);
    defaults.set("k", true);
    EXPECT_EQ(FileUserDefaults(file).boolValue("k"), true);
}

// Leftover temporaries go only where the folder's owner made them. On a network or FUSE mount the owner
// shown is the server's user, for the folder and for the files this program wrote there alike.
TEST(DurableFile, LeftoverTemporariesOfTheFoldersOwnerGoAndNoOthers) {
    // Only root may give files away with chown, so the test is skipped for other users.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving files to other users needs root";
    }
    constexpr uid_t server = 4242;
    constexpr uid_t stranger = 4343;
    TemporaryDirectory folder;
    // Both names have the shape of a temporary for data.json: a dot, the target's name, twelve
    // hexadecimal digits and .tmp. Only ownership tells them apart.
    const std::string ours = ".data.json.0123456789ab.tmp";
    const std::string theirs = ".data.json.ba9876543210.tmp";
    writeFileAtomically(folder / ours, "{}");
    writeFileAtomically(folder / theirs, "theirs");
    // The folder and one temporary now belong to a user other than the one running the test.
    // Comparing owners with the current user would therefore remove neither file; the folder's
    // owner is the one that counts.
    ASSERT_EQ(::chown(folder.path().c_str(), server, server), 0);
    ASSERT_EQ(::chown((folder / ours).c_str(), server, server), 0);
    ASSERT_EQ(::chown((folder / theirs).c_str(), stranger, stranger), 0);

    // The result lists bare file names, not paths.
    EXPECT_EQ(removeLeftoverTemporaries(folder / "data.json"), std::vector<std::string>{ours});
    EXPECT_EQ(readFile(folder / theirs), "theirs");
}

TEST(UserDefaultsTest, OpeningRemovesTheLeftoverTemporariesOfItsFileAlone) {
    TemporaryDirectory folder;
    const auto file = folder / "defaults.json";
    // The unnamed store is destroyed at the end of this statement, leaving a real defaults.json to
    // open later.
    FileUserDefaults(file).set("k", true);
    const std::string leftover = ".defaults.json.0123456789ab.tmp";
    // Near misses that must survive: a temporary of another target, the right name with an extra
    // suffix, and an unrelated file. Each is filled with its own name, so the last loop can tell
    // that it is untouched.
    const std::string others[] = {".other.json.0123456789ab.tmp", ".defaults.json.0123456789ab.tmp.kept",
                                  "notes.txt"};
    writeFileAtomically(folder / leftover, "{}");
    for (const std::string& name : others) {
        writeFileAtomically(folder / name, name);
    }
    // Constructing the store is what triggers the cleanup; reading the value also shows that the
    // real file was left alone.
    EXPECT_EQ(FileUserDefaults(file).boolValue("k"), true);
    EXPECT_FALSE(std::filesystem::exists(folder / leftover));
    for (const std::string& name : others) {
        EXPECT_EQ(readFile(folder / name), name);
    }
}

TEST(UserDefaultsTest, WritingBehindKeepsValuesAtOnceAndTheFileInOrder) {
    TemporaryDirectory folder;
    auto file = folder / "config" / "defaults.json";
    {
        FileUserDefaults defaults(file, FileUserDefaults::Writing::behind);
        for (std::int64_t value = 0; value < 200; ++value) {
            // In this mode the file may lag behind, but the object must return the new value as
            // soon as set returns.
            defaults.set("count", value);
            EXPECT_EQ(defaults.integerValue("count"), value);
        }
        defaults.set("sound", std::string("bell"));
        defaults.flush();
        // The first store is still open, so this second one sees just what flush has put on disk:
        // 199, the last of the 200 values.
        EXPECT_EQ(FileUserDefaults(file).integerValue("count"), 199);
        // No flush follows these two changes, so the destructor has to finish them. If an older
        // state were written last, "sound" would reappear or "last" would be missing.
        defaults.remove("sound");
        defaults.set("last", true); // written when the object goes
    }
    FileUserDefaults reread(file);
    EXPECT_EQ(reread.integerValue("count"), 199);
    EXPECT_EQ(reread.object("sound"), std::nullopt);
    EXPECT_EQ(reread.boolValue("last"), true);
}

TEST(UserDefaultsTest, WritingBehindReportsAFailedWriteAtFlush) {
    TemporaryDirectory folder;
    writeFileAtomically(folder / "blocker", "a file where the folder should be");
    FileUserDefaults defaults(folder / "blocker" / "defaults.json", FileUserDefaults::Writing::behind);
    // The parent of the target is a regular file, so the write cannot succeed. set does not throw,
    // and the value stays readable from memory; the failure waits for flush.
    defaults.set("k", true);
    EXPECT_EQ(defaults.boolValue("k"), true);
    EXPECT_THROW(defaults.flush(), std::system_error);
    // The first flush hands over the error and clears it, so the same failure is not thrown again.
    EXPECT_NO_THROW(defaults.flush()) << "reported once";
}

} // namespace
} // namespace quillmere
