/*
 * Drives the publisher from its pure parts, the name check and the computation of numbered
 * candidates, up to real moves between a staging folder and a destination folder. Results are
 * judged from outside: file contents, inode numbers, the URLs handed to the action, and the error
 * thrown. Failure tests also look at what stays behind, since a refused or failed publication must
 * leave the source where it was. The last parts cover competing threads, the fallback move that
 * reports error numbers instead of throwing, and the texts of the error type.
 */
#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/FileDescriptor.h"
#include "QuillmereCore/Unicode.h"
#include "QuillmereTransfers/KeepBothPublisher.h"
#include "support/TemporaryDirectory.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quillmere {
namespace {

using Case = DestinationPublicationError::Case;
using testing::TemporaryDirectory;
namespace fs = std::filesystem;

// One character that takes three bytes, so a limit counted in bytes and one counted in characters
// give different answers.
const std::string threeByteLetter = "\xE6\x97\xA5";              // one CJK letter
// Two code points of four bytes each. A cut between them would still be valid UTF-8, but it would
// change the character a reader sees.
const std::string thumbsUp = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"; // emoji with a skin-tone modifier

// Turns the throw into a value so that accepted and refused names fit in one table: nullopt means
// the name passed. An exception of another type is not caught here and fails the test.
std::optional<Case> nameError(const std::string& name) {
    try {
        KeepBothPublisher::validateFileName(name);
        return std::nullopt;
    } catch (const DestinationPublicationError& error) {
        return error.errorCase();
    }
}

// The fill constructor of std::string repeats a single char, so letters of several bytes need this
// loop. A count of 0 gives an empty string.
std::string repeated(const std::string& piece, std::size_t count) {
    std::string text;
    for (std::size_t index = 0; index < count; ++index) {
        text += piece;
    }
    return text;
}

void writeText(const fs::path& path, const std::string& text) {
    writeFileAtomically(path, text, 0644);
}

// lstat does not follow a symbolic link, so the number is that of the item at the path itself. A
// failed call is recorded as a test failure, and the zeroed struct keeps the return value defined.
ino_t inodeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

URL folderURL(const TemporaryDirectory& folder) {
    return URL::fileURL(folder.path().string(), true);
}

// The limit counts bytes: 248 pass and 249 do not. The name with a NUL is built with an explicit
// length, because a plain literal would end at the NUL and become the valid name "a". Dots are
// refused just as the exact names "." and "..", so "..." and ".hidden" pass.
TEST(KeepBothPublisher, NameCheckRefusesUnusableNamesInOrder) {
    const std::pair<std::string, std::optional<Case>> cases[] = {
        {"", Case::invalidFileName},
        {".", Case::invalidFileName},
        {"..", Case::invalidFileName},
        {"a/b", Case::invalidFileName},
        {std::string("a\0b", 3), Case::invalidFileName},
        {"/" + std::string(300, 'x'), Case::invalidFileName}, // too long and a separator: the separator wins
        {std::string(248, 'x'), std::nullopt},
        {std::string(249, 'x'), Case::fileNameTooLong},
        {repeated(threeByteLetter, 100), Case::fileNameTooLong}, // 100 characters, 300 bytes
        {"...", std::nullopt},
        {".hidden", std::nullopt},
        {"report.pdf", std::nullopt},
    };
    // The size is printed beside the name, since a NUL or a run of 300 letters is hard to judge
    // from the text.
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(nameError(name), expected) << name.size() << " bytes: " << name;
    }
}

// Numbers 0 and 1 both give the plain name, so the first duplicate is "(2)". The number goes
// before the last dot, hence "archive.tar (2).gz". A dot that opens or ends the name starts no
// extension, so there the number goes at the end. The largest 64-bit number must print all its 20
// digits.
TEST(KeepBothPublisher, CandidatesPutTheNumberBeforeTheExtension) {
    const struct {
        std::string name;
        std::uint64_t n;
        std::string expected;
    } cases[] = {
        {"report.pdf", 0, "report.pdf"},
        {"report.pdf", 1, "report.pdf"},
        {"report.pdf", 2, "report (2).pdf"},
        {"report.pdf", 10, "report (10).pdf"},
        {"archive.tar.gz", 2, "archive.tar (2).gz"},
        {"README", 2, "README (2)"},
        {".hidden", 2, ".hidden (2)"},
        {"name.", 3, "name. (3)"},
        {"report.pdf.partial", 2, "report.pdf (2).partial"},
        {"x", UINT64_MAX, "x (18446744073709551615)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KeepBothPublisher::candidateName(c.name, c.n), c.expected) << c.name << " " << c.n;
    }
}

// A numbered candidate has to stay within 248 bytes as well, so the name gives way to the number.
TEST(KeepBothPublisher, CandidatesOfNamesAtTheLimitCutTheStemWholeCharactersOnly) {
    // "a", 81 three-byte letters and ".pdf": 248 bytes. " (2)" leaves the stem 240 bytes, so it loses
    // two whole letters (6 bytes), never a part of one.
    const std::string letters = "a" + repeated(threeByteLetter, 81);
    // 1 + 81 * 3 = 244, and ".pdf" makes 248. The expected cut below rests on this sum, so the
    // test stops here if it is off.
    ASSERT_EQ(letters.size() + 4, 248u);
    std::string candidate = KeepBothPublisher::candidateName(letters + ".pdf", 2);
    // The 79 letters leave 1 + 237 = 238 bytes of stem. One more letter would make 241, past the
    // 240 available, so the candidate ends up at 246 bytes and not at the full 248.
    EXPECT_EQ(candidate, "a" + repeated(threeByteLetter, 79) + " (2).pdf");

    // A 248-byte name whose stem ends in an emoji with a modifier: the whole emoji goes.
    const std::string stem = std::string(236, 'a') + thumbsUp; // 244 bytes
    const std::string name = stem + ".pdf";
    ASSERT_EQ(name.size(), 248u);
    candidate = KeepBothPublisher::candidateName(name, 2);
    // The stem may keep 240 bytes, and 236 + 4 would just fit the emoji without its modifier. That
    // would turn it into another emoji, so all eight bytes go and the candidate has 244.
    EXPECT_EQ(candidate, std::string(236, 'a') + " (2).pdf");
    EXPECT_EQ(nameError(candidate), std::nullopt);

    // An extension too long for the budget is shortened first; the stem gets what is left.
    const std::string longExtension = "a." + std::string(246, 'e');
    candidate = KeepBothPublisher::candidateName(longExtension, 12);
    // " (12)" takes 5 bytes and the dot 1, which leaves 242 of the 246 extension bytes. Nothing is
    // left for the stem, so its "a" disappears.
    EXPECT_EQ(candidate, " (12)." + std::string(242, 'e'));
    EXPECT_EQ(candidate.size(), 248u);

    // The suffixes run from 4 bytes for " (2)" to 23 for the largest number. The cast gives the
    // list a single element type, without which it would not compile where UINT64_MAX is an
    // unsigned long.
    for (std::uint64_t n : {2ull, 99ull, 123456789ull, static_cast<unsigned long long>(UINT64_MAX)}) {
        for (const std::string& each : {name, letters + ".pdf", std::string(248, 'z'), longExtension}) {
            const std::string variant = KeepBothPublisher::candidateName(each, n);
            EXPECT_LE(variant.size(), KeepBothPublisher::maximumFileNameBytes);
            EXPECT_TRUE(unicode::isValidUTF8(variant));
        }
    }
}

// The limit is in bytes, and zero or a negative one gives an empty name. "abc" with the emoji has
// 11 bytes, so a limit of 10 falls inside the modifier and the whole emoji is dropped.
TEST(KeepBothPublisher, TruncatedNameKeepsWholeCharacters) {
    EXPECT_EQ(KeepBothPublisher::truncatedName("abc", 0), "");
    EXPECT_EQ(KeepBothPublisher::truncatedName("abc", -1), "");
    EXPECT_EQ(KeepBothPublisher::truncatedName("abc", 3), "abc");
    EXPECT_EQ(KeepBothPublisher::truncatedName("abc" + thumbsUp, 10), "abc");
}

TEST(KeepBothPublisher, PublishesUnderTheFirstFreeNumberedNameWithoutTouchingOthers) {
    TemporaryDirectory folder;
    TemporaryDirectory staging;
    writeText(folder / "report.pdf", "first");
    writeText(folder / "report (2).pdf", "second");
    writeText(staging / "payload", "new");
    // A rename keeps the inode and a copy gets a new one, so this number, taken beforehand, shows
    // later that the payload was moved.
    const ino_t payloadInode = inodeOf(staging / "payload");

    std::vector<std::string> attempted;
    // The action gets the target before its rename is tried, also when the name turns out to be
    // taken, so the vector records the attempts in order.
    const URL published = KeepBothPublisher::publish(
        URL::fileURL((staging / "payload").string()), folderURL(folder), "report.pdf",
        [&](const URL& target) { attempted.push_back(target.lastPathComponent()); });

    EXPECT_EQ(published.path(), (folder / "report (3).pdf").string());
    EXPECT_FALSE(published.hasDirectoryPath());
    EXPECT_EQ(attempted, (std::vector<std::string>{"report.pdf", "report (2).pdf", "report (3).pdf"}));
    EXPECT_EQ(readFile(folder / "report.pdf"), "first");
    EXPECT_EQ(readFile(folder / "report (2).pdf"), "second");
    EXPECT_EQ(readFile(folder / "report (3).pdf"), "new");
    EXPECT_EQ(inodeOf(folder / "report (3).pdf"), payloadInode);
    EXPECT_FALSE(fs::exists(staging / "payload"));
}

// A plain rename replaces an empty destination folder without an error. The empty "photos (2)" is
// therefore the telling case: it must count as taken just like the full "photos".
TEST(KeepBothPublisher, FoldersAreNeverMergedIntoExistingFolders) {
    TemporaryDirectory folder;
    TemporaryDirectory staging;
    fs::create_directories(folder / "photos");
    writeText(folder / "photos" / "old.jpg", "old");
    fs::create_directories(folder / "photos (2)"); // an empty folder is taken as well
    fs::create_directories(staging / "payload");
    writeText(staging / "payload" / "new.jpg", "new");

    const URL published = KeepBothPublisher::publish(URL::fileURL((staging / "payload").string(), true),
                                                     folderURL(folder), "photos");
    EXPECT_EQ(published.path(), (folder / "photos (3)").string());
    EXPECT_EQ(readFile(folder / "photos (3)" / "new.jpg"), "new");
    EXPECT_EQ(readFile(folder / "photos" / "old.jpg"), "old");
    EXPECT_TRUE(fs::is_empty(folder / "photos (2)"));
}

TEST(KeepBothPublisher, RefusesBadLocationsBeforeAnyRename) {
    TemporaryDirectory folder;
    writeText(folder / "item", "data");
    int actions = 0;
    const auto countActions = [&](const URL&) {
        ++actions;
    };
    // Gives back the whole error, or an empty optional when publication succeeds, so an unexpected
    // success fails the comparison. Both returns spell out the same type because the lambda's
    // return type is deduced from them.
    const auto publicationError = [&](const URL& source, const URL& into, const std::string& name) {
        try {
            KeepBothPublisher::publish(source, into, name, countActions);
        } catch (const DestinationPublicationError& error) {
            return std::optional<DestinationPublicationError>(error);
        }
        return std::optional<DestinationPublicationError>();
    };
    const URL item = URL::fileURL((folder / "item").string());
    EXPECT_EQ(publicationError(*URL::parse("https://example.com/item"), folderURL(folder), "x"),
              DestinationPublicationError(Case::invalidLocation));
    EXPECT_EQ(publicationError(item, *URL::parse("https://example.com/"), "x"),
              DestinationPublicationError(Case::invalidLocation));
    // The first candidate is the source itself, also when spelled with dot segments.
    EXPECT_EQ(publicationError(*URL::parse(item.absoluteString() + "/."),
                               URL::fileURL(folder.path().string() + "/sub/.."), "item"),
              DestinationPublicationError(Case::invalidLocation));
    // Source and folder are usable here, so the refusal comes from the name alone.
    EXPECT_EQ(publicationError(item, folderURL(folder), "a/b"),
              DestinationPublicationError(Case::invalidFileName));
    // The action runs ahead of a rename, so a count of 0 after the four refusals shows that none
    // of them got that far.
    EXPECT_EQ(actions, 0);
    EXPECT_EQ(readFile(folder / "item"), "data");
}

// Three failures in a row use the same source: an action that throws, a stop request, and a
// missing folder. The checks at the end hold for all of them together.
TEST(KeepBothPublisher, FailuresLeaveTheSourceInPlace) {
    TemporaryDirectory folder;
    TemporaryDirectory staging;
    writeText(staging / "payload", "data");
    const URL source = URL::fileURL((staging / "payload").string());

    // A type unrelated to the publisher's own errors, to show that an action's exception reaches
    // the caller unchanged.
    struct ActionFailed {};
    EXPECT_THROW(KeepBothPublisher::publish(source, folderURL(folder), "a.txt",
                                            [](const URL&) { throw ActionFailed(); }),
                 ActionFailed);

    std::stop_source stop;
    // Requested before the call, so the token is already set when publication begins. The empty
    // action passed below shows that a callback is optional.
    stop.request_stop();
    EXPECT_THROW(KeepBothPublisher::publish(source, folderURL(folder), "a.txt", {}, stop.get_token()),
                 CancellationError);

    // A rename that fails for another reason than a taken name reports its error number.
    try {
        // The destination folder is not created on demand. ENOENT must also end the search at
        // once, since a higher number could not help.
        KeepBothPublisher::publish(source, URL::fileURL((folder / "missing").string(), true), "a.txt");
        ADD_FAILURE() << "publication into a missing folder succeeded";
    } catch (const DestinationPublicationError& error) {
        EXPECT_EQ(error, DestinationPublicationError::posix(ENOENT));
    }
    EXPECT_EQ(readFile(staging / "payload"), "data");
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

// Candidate 1 is "a" itself, so the loop takes the plain name and all numbered ones up to the
// maximum.
TEST(KeepBothPublisher, GivesUpAfterTheLastNumberedVariant) {
    TemporaryDirectory folder;
    TemporaryDirectory staging;
    for (std::uint64_t n = 1; n <= KeepBothPublisher::maximumVariant; ++n) {
        const std::string name = KeepBothPublisher::candidateName("a", n);
        // O_EXCL makes the open fail for a name that exists, so the loop also shows that no two
        // numbers give the same candidate.
        FileDescriptor fd(::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd) << name;
    }
    writeText(staging / "payload", "data");
    try {
        KeepBothPublisher::publish(URL::fileURL((staging / "payload").string()), folderURL(folder), "a");
        ADD_FAILURE() << "publication succeeded";
    } catch (const DestinationPublicationError& error) {
        EXPECT_EQ(error.errorCase(), Case::suffixExhausted);
    }
    EXPECT_TRUE(fs::exists(staging / "payload"));
}

TEST(KeepBothPublisher, ConcurrentPublicationsOfOneNameNeverReplaceEachOther) {
    constexpr int threadCount = 16;
    TemporaryDirectory folder;
    TemporaryDirectory staging;
    // Each payload has its own text, so a file that replaced another would show up as wrong
    // contents.
    for (int index = 0; index < threadCount; ++index) {
        writeText(staging / std::to_string(index), "payload " + std::to_string(index));
    }
    // Sized before the threads start. A thread writes just the element of its own index, so no
    // lock is needed.
    std::vector<std::optional<URL>> results(threadCount);
    // Holds the threads back until all have been started, so that their publications overlap.
    std::atomic<bool> go{false};
    {
        // A jthread joins when it is destroyed, so the end of this block guarantees that the
        // results are complete before they are read.
        std::vector<std::jthread> threads;
        for (int index = 0; index < threadCount; ++index) {
            threads.emplace_back([&, index] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                results[index] =
                    KeepBothPublisher::publish(URL::fileURL((staging / std::to_string(index)).string()),
                                               folderURL(folder), "report.pdf");
            });
        }
        // Has to happen inside the block: the joins at its end would otherwise wait forever for
        // threads still spinning on this flag.
        go = true;
    }
    std::set<std::string> names;
    for (int index = 0; index < threadCount; ++index) {
        ASSERT_TRUE(results[index]);
        names.insert(results[index]->lastPathComponent());
        EXPECT_EQ(readFile(results[index]->path()), "payload " + std::to_string(index));
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(threadCount));
    // The folder holds the 16 published files and nothing else, so no temporary item is left over
    // from a lost race.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), {}), threadCount);
    // The numbers run from 1 to 16 without a gap: a thread that loses a name goes on to the next
    // one.
    for (std::uint64_t n = 1; n <= threadCount; ++n) {
        EXPECT_TRUE(names.contains(KeepBothPublisher::candidateName("report.pdf", n))) << n;
    }
}

// The call returns an error number, with 0 for success. A taken file, an empty folder and a full
// folder must all give EEXIST and keep what they hold.
TEST(KeepBothPublisher, FallbackMoveKeepsTheInodeAndNeverReplaces) {
    TemporaryDirectory folder;
    writeText(folder / "file", "file");
    writeText(folder / "taken", "taken");
    fs::create_directories(folder / "dir");
    writeText(folder / "dir" / "child", "child");
    fs::create_directories(folder / "emptyTaken");
    fs::create_directories(folder / "fullTaken");
    writeText(folder / "fullTaken" / "x", "x");
    const auto path = [&](const char* name) {
        return (folder / name).string();
    };

    EXPECT_EQ(KeepBothPublisher::exclusiveRenameByLinkOrPlaceholder(path("file"), path("taken")), EEXIST);
    EXPECT_EQ(KeepBothPublisher::exclusiveRenameByLinkOrPlaceholder(path("dir"), path("emptyTaken")), EEXIST);
    EXPECT_EQ(KeepBothPublisher::exclusiveRenameByLinkOrPlaceholder(path("dir"), path("fullTaken")), EEXIST);
    EXPECT_EQ(readFile(folder / "taken"), "taken");
    EXPECT_EQ(readFile(folder / "fullTaken" / "x"), "x");
    EXPECT_TRUE(fs::is_empty(folder / "emptyTaken"));

    // Taken before the moves. For the folder, an equal number afterwards means the folder itself
    // moved, and not its children into a new one.
    const ino_t fileInode = inodeOf(folder / "file");
    const ino_t dirInode = inodeOf(folder / "dir");
    EXPECT_EQ(KeepBothPublisher::exclusiveRenameByLinkOrPlaceholder(path("file"), path("moved")), 0);
    EXPECT_EQ(KeepBothPublisher::exclusiveRenameByLinkOrPlaceholder(path("dir"), path("movedDir")), 0);
    EXPECT_EQ(inodeOf(folder / "moved"), fileInode);
    EXPECT_EQ(inodeOf(folder / "movedDir"), dirInode);
    EXPECT_EQ(readFile(folder / "movedDir" / "child"), "child");
    EXPECT_FALSE(fs::exists(folder / "file"));
    EXPECT_FALSE(fs::exists(folder / "dir"));

    // A folder cannot move into itself; the placeholder made for it is gone again.
    EXPECT_EQ(KeepBothPublisher::exclusiveRenameByLinkOrPlaceholder(path("movedDir"), path("movedDir/inner")),
              EINVAL);
    EXPECT_FALSE(fs::exists(folder / "movedDir" / "inner"));
}

// "%00" stands for a NUL byte, which would cut a C path short at "/tmp/x", and an https URL names
// no local file. Both must come back as EINVAL, whether the bad URL is the target or the source.
TEST(KeepBothPublisher, ExclusiveRenameOfURLsWithoutALocalPathIsInvalid) {
    TemporaryDirectory folder;
    writeText(folder / "a", "a");
    EXPECT_EQ(KeepBothPublisher::exclusiveRename(URL::fileURL((folder / "a").string()),
                                                 *URL::parse("file:///tmp/x%00y")),
              EINVAL);
    EXPECT_EQ(
        KeepBothPublisher::exclusiveRename(*URL::parse("https://h/a"), URL::fileURL((folder / "b").string())),
        EINVAL);
    EXPECT_TRUE(fs::exists(folder / "a"));
}

TEST(DestinationPublicationError, MessagesAndDiagnosticTexts) {
    // 13 is EACCES on Linux, and the message carries the system's own text for it.
    const DestinationPublicationError denied = DestinationPublicationError::posix(13);
    EXPECT_EQ(
        std::string(denied.what()),
        "The finished download could not be moved into its folder: Permission denied. The partial download "
        "has been kept, so nothing is lost.");
    const std::pair<DestinationPublicationError, std::string> cases[] = {
        {denied, "DestinationPublicationError.posix(13)"},
        {DestinationPublicationError(Case::invalidFileName), "DestinationPublicationError.invalidFileName"},
        {DestinationPublicationError(Case::fileNameTooLong), "DestinationPublicationError.fileNameTooLong"},
        {DestinationPublicationError(Case::invalidLocation), "DestinationPublicationError.invalidLocation"},
        {DestinationPublicationError(Case::suffixExhausted), "DestinationPublicationError.suffixExhausted"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.diagnosticText(), text);
        EXPECT_FALSE(std::string(error.what()).empty());
    }
    // The error number takes part in the comparison, so two posix errors with different numbers
    // are different errors.
    EXPECT_NE(DestinationPublicationError::posix(13), DestinationPublicationError::posix(28));
    EXPECT_NE(std::string(DestinationPublicationError(Case::invalidFileName).what()).find("on this computer"),
              std::string::npos);
}

} // namespace
} // namespace quillmere
