/*
 * Runs FTPS sessions against the loopback test servers and checks what they list, describe, read
 * and refuse, and what they log and remember about a server. Parameterised tests get a new session
 * from their fixture; tests that inspect the capabilities record or the log pass their own to the
 * connect call. Expected bytes come from the local side of the served tree, while the session
 * reaches the same files by their remote paths. Tests that create or change files do so in a
 * ServedScratchFolder and leave the shared tree as it is.
 */
#include "FTPSServerTestSupport.h"
#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereCore/Unicode.h"
#include "QuillmereFTPS/FTPSReader.h"
#include "support/LogRecorder.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <thread>

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;
using testing::TestServers;

// Returns the case of the RemoteError that the operation throws. Other exceptions pass through to
// the test. If nothing is thrown, ADD_FAILURE has already failed the test, so the returned
// `disconnected` only satisfies the signature, even where a caller expects that very case.
RemoteError::Case failureCase(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const RemoteError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no RemoteError";
    return RemoteError::Case::disconnected;
}

// The map sorts by the bytes of the name, so composed and decomposed spellings stay separate keys.
// A name listed twice keeps its first entry, which makes the map smaller than the listing.
std::map<std::string, RemoteEntry> byName(const std::vector<RemoteEntry>& entries) {
    std::map<std::string, RemoteEntry> named;
    for (const auto& entry : entries) {
        named.emplace(entry.name, entry);
    }
    return named;
}

// Each read starts where the bytes received so far end, so short blocks are fine and the reads
// stay sequential. An 18-byte file in blocks of 7 arrives as 7, 7 and 4 bytes; a fourth read at
// offset 18 returns the empty block that ends the loop.
Bytes readWhole(RemoteReadableFile& file, std::uint32_t blockLength) {
    Bytes all;
    for (;;) {
        const Bytes block = file.read(all.size(), blockLength).get();
        if (block.empty()) {
            return all;
        }
        all.insert(all.end(), block.begin(), block.end());
    }
}

// A session whose server capabilities and log lines the test reads.
std::shared_ptr<FTPSSession> connectRecorded(const ConnectionProfile& profile,
                                             FTPSServerCapabilities& capabilities,
                                             testing::LogRecorder& log) {
    FTPSConnection::Options options;
    // The session gets a plain pointer, so the caller's record has to outlive it. The callers
    // declare the record before the session for that reason. No timeout is set here, unlike in
    // connectTo, so the default of Options applies.
    options.capabilities = &capabilities;
    options.logger = log.logger("ftps");
    return FTPSConnection::connect(profile, ConnectionCredential::password(TestServers::get().password()),
                                   options);
}

// The same behaviour on a server without machine listings (vsftpd: LIST, SIZE and the parent listing) and on
// one with them (MLSD, MLST).
class FTPSSessionOnServer : public ::testing::TestWithParam<TestServer> {
protected:
    TestServer server() const { return GetParam(); }
    std::string remote(std::string_view relative) const {
        return TestServers::get().remotePath(server(), relative);
    }
    // GoogleTest builds a new fixture object for each test, so each one connects anew with an
    // empty capabilities record. A test may therefore abort its session or mark commands as
    // refused without affecting the next.
    testing::ConnectedSession connected = testing::connectTo(GetParam());
};

TEST_P(FTPSSessionOnServer, ResolvesPathsAgainstTheHomeFolder) {
    const std::string root = TestServers::get().remoteRoot(server());
    EXPECT_EQ(connected->home(), root);
    EXPECT_EQ(connected->canonicalPath("."), root);
    EXPECT_EQ(connected->canonicalPath(remote("tree/nested/level1")), remote("tree/nested/level1"));
    EXPECT_EQ(connected->canonicalPath("/"), "/");
    EXPECT_EQ(failureCase([&] { connected->canonicalPath(remote("tree/missing")); }),
              RemoteError::Case::fileNotFound);
    EXPECT_EQ(failureCase([&] { connected->canonicalPath(remote("tree/hello.txt")); }),
              RemoteError::Case::fileNotFound)
        << "a file is no folder";
    // An empty path is not taken for the home folder, as "." is, and fails with another case than
    // a folder that does not exist.
    EXPECT_EQ(failureCase([&] { connected->canonicalPath(""); }), RemoteError::Case::invalidResponse);
    // After the folder changes above, listings still list what they name.
    EXPECT_EQ(byName(connected->listDirectory(remote("tree/nested/level1"))).count("sibling.bin"), 1u);
}

TEST_P(FTPSSessionOnServer, ListsAFolder) {
    const auto entries = byName(connected->listDirectory(remote("tree")));
    std::vector<std::string> names;
    for (const auto& [name, entry] : entries) {
        names.push_back(name);
    }
    // The names come out of a sorted map, so this list has to be in byte order too: "empty-folder"
    // stands before "empty.txt" because '-' (0x2D) is less than '.' (0x2E).
    EXPECT_EQ(names, (std::vector<std::string>{"empty-folder", "empty.txt", "hello.txt", "nested",
                                               "normalization", "unicode", "wildcards", "with space"}));
    const auto& hello = entries.at("hello.txt");
    EXPECT_EQ(hello.kind, RemoteEntryKind::file);
    EXPECT_EQ(hello.path, remote("tree/hello.txt"));
    EXPECT_EQ(hello.byteCount, 18u);
    EXPECT_TRUE(hello.modificationDate);
    // Dates from a LIST reply are marked approximate; those from MLSD are exact.
    EXPECT_EQ(hello.dateIsApproximate, server() != TestServer::ftpsMLSD);
    EXPECT_EQ(entries.at("with space").kind, RemoteEntryKind::directory);
    EXPECT_EQ(entries.at("empty.txt").byteCount, 0u);

    EXPECT_TRUE(connected->listDirectory(remote("tree/empty-folder")).empty());
    const auto unicode = byName(connected->listDirectory(remote("tree/unicode")));
    EXPECT_EQ(unicode.count("Ünïcødé 日本語.txt"), 1u);
    EXPECT_EQ(failureCase([&] { connected->listDirectory(remote("tree/missing")); }),
              RemoteError::Case::fileNotFound);
}

// Taken as a pattern, "a*b" also matches the neighbouring folder "axb". The sizes of 1 and 2 show
// that neither folder's listing takes in items of the other.
TEST_P(FTPSSessionOnServer, AFolderNamedWithGlobCharactersListsOnlyItsOwnItems) {
    const auto star = byName(connected->listDirectory(remote("glob/a*b")));
    EXPECT_EQ(star.size(), 1u);
    EXPECT_EQ(star.count("only-in-a-star-b.txt"), 1u);
    EXPECT_EQ(star.at("only-in-a-star-b.txt").path, remote("glob/a*b/only-in-a-star-b.txt"));
    const auto plain = byName(connected->listDirectory(remote("glob/axb")));
    EXPECT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain.count("only-in-axb.txt"), 1u);
}

TEST_P(FTPSSessionOnServer, ReadsAttributesOfFilesFoldersAndTheRoot) {
    const auto file = connected->attributes(remote("tree/hello.txt"));
    EXPECT_EQ(file.kind, RemoteEntryKind::file);
    EXPECT_EQ(file.name, "hello.txt");
    EXPECT_EQ(file.path, remote("tree/hello.txt"));
    EXPECT_EQ(file.byteCount, 18u);

    const auto folder = connected->attributes(remote("tree/nested"));
    EXPECT_EQ(folder.kind, RemoteEntryKind::directory);
    EXPECT_EQ(folder.name, "nested");

    // The root has no parent folder whose listing could describe it, so it cannot be looked up the
    // way other paths can when the server lacks MLST.
    const auto root = connected->attributes("/");
    EXPECT_EQ(root.kind, RemoteEntryKind::directory);
    EXPECT_EQ(root.name, "/");
    EXPECT_EQ(root.path, "/");

    EXPECT_EQ(failureCase([&] { connected->attributes(remote("tree/missing.txt")); }),
              RemoteError::Case::fileNotFound);
    // FTP commands end at a line break, so this path, if sent as it stands, would put a second
    // command, DELE, on the control connection. It has to be rejected as a path.
    EXPECT_EQ(failureCase([&] { connected->attributes("/a\r\nDELE b"); }),
              RemoteError::Case::invalidResponse);
}

TEST_P(FTPSSessionOnServer, NamesThatDifferOnlyInNormalisationAreTwoFiles) {
    // The served folder holds "café.txt" composed and decomposed, with different contents.
    const std::string folder = "tree/normalization/";
    // Both names look alike but differ in bytes: the composed one has 9, with é as two bytes, and
    // the decomposed one has 10, with a plain e followed by a two-byte combining accent.
    const std::vector<std::string> names{unicode::nfc("caf\u00e9.txt"), unicode::nfd("caf\u00e9.txt")};
    const auto listed = byName(connected->listDirectory(remote(folder)));
    ASSERT_EQ(listed.size(), 2u);
    std::map<std::string, std::uint64_t> sizes;
    for (const std::string& name : names) {
        sizes[name] = std::filesystem::file_size(TestServers::get().localPath(folder + name));
        ASSERT_EQ(listed.count(name), 1u) << name;
        EXPECT_EQ(listed.at(name).path, remote(folder + name));
        EXPECT_EQ(listed.at(name).byteCount, sizes[name]) << name;
    }
    // If the twins had equal sizes, the size checks here could not tell one's attributes from the
    // other's.
    ASSERT_NE(sizes[names[0]], sizes[names[1]]);
    // Each twin's attributes are its own, also where they come from the parent listing alone.
    const auto profile = testing::ftpsProfile(server());
    // The pass without marks has to come first, because nothing here takes a mark back. The file
    // opened after the loop therefore also runs with MLST and SIZE marked as refused.
    for (const bool fromParentListing : {false, true}) {
        if (fromParentListing) {
            // `profile` was made separately from the one the session connected with and has other
            // random ids. The mark reaches the session only because the record finds a server by
            // something other than those ids.
            connected.capabilities->markRefused("MLST", profile);
            connected.capabilities->markRefused("SIZE", profile);
        }
        for (const std::string& name : names) {
            const auto entry = connected->attributes(remote(folder + name));
            EXPECT_EQ(entry.name, name);
            EXPECT_EQ(entry.byteCount, sizes[name]) << name << (fromParentListing ? " from the listing" : "");
        }
    }
    const auto file = connected->openFile(remote(folder + names[1]));
    EXPECT_EQ(readWhole(*file, 4096),
              testing::localFileContents(TestServers::get().localPath(folder + names[1])));
    file->close();
}

TEST_P(FTPSSessionOnServer, AnUnchangedFileHasOneVersionWhereverItIsRead) {
    // The listing is where a download learns the version; the open file is where it checks it.
    const auto listed = byName(connected->listDirectory(remote("tree"))).at("hello.txt");
    const auto file = connected->openFile(remote("tree/hello.txt"));
    const auto opened = file->attributes();
    // Blocks of 7 split the 18 bytes over several reads, so the attributes asked for next are
    // those of a file read to its end.
    EXPECT_EQ(readWhole(*file, 7),
              testing::localFileContents(TestServers::get().localPath("tree/hello.txt")));
    const auto afterReading = file->attributes();
    const auto entry = connected->attributes(remote("tree/hello.txt"));
    file->close();
    ASSERT_TRUE(listed.fileVersion());
    // On the LIST server the listed version has a size but no date, so it cannot equal the opened
    // one. `admits` has to accept the missing date, whereas versions taken from single-file
    // requests are compared for full equality.
    EXPECT_TRUE(listed.fileVersion()->admits(opened));
    EXPECT_EQ(listed.fileVersion()->modificationDate.has_value(), server() == TestServer::ftpsMLSD)
        << "a traditional listing's dates are approximate";
    EXPECT_EQ(opened, afterReading);
    EXPECT_EQ(entry.fileVersion(), opened);
    EXPECT_TRUE(opened.modificationDate) << "MLST's date, or MDTM's";
}

TEST_P(FTPSSessionOnServer, ReadsAFileSequentiallyFromAnyOffsetAndPastItsEnd) {
    const auto big = TestServers::get().bigFile();
    const Bytes expected = testing::localFileContents(TestServers::get().localPath("tree/hello.txt"));
    auto file = std::dynamic_pointer_cast<FTPSReader>(connected->openFile(remote("tree/hello.txt")));
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->supportsConcurrentReads());
    EXPECT_EQ(file->read(0, 5).get(), Bytes(expected.begin(), expected.begin() + 5));
    // Asks for 100 bytes where 13 are left: the read returns those 13 and does not fail. Only the
    // next read, at offset 18, comes back empty.
    EXPECT_EQ(file->read(5, 100).get(), Bytes(expected.begin() + 5, expected.end()));
    EXPECT_TRUE(file->read(expected.size(), 100).get().empty()) << "the end of the file";
    // The previous read stood at the end, so offset 3 lies behind it. That read then ends at 7,
    // which makes offset 12 a jump ahead over five bytes.
    EXPECT_EQ(file->read(3, 4).get(), Bytes(expected.begin() + 3, expected.begin() + 7)) << "a jump back";
    EXPECT_EQ(file->read(12, 100).get(), Bytes(expected.begin() + 12, expected.end())) << "a jump ahead";
    // Offset 18 is the end of the file and gives an empty block, but offset 28 lies beyond it,
    // where no transfer can start. That is an error, not an end of file.
    EXPECT_EQ(failureCase([&] { file->read(expected.size() + 10, 4).get(); }),
              RemoteError::Case::resumeUnsupported);
    EXPECT_EQ(file->read(1, 2).get(), Bytes(expected.begin() + 1, expected.begin() + 3))
        << "a failed read does not spoil the next";
    // A second close has to be harmless. After it the reader refuses both reads and attributes,
    // although the session itself is still open, as the next openFile shows.
    file->close();
    file->close();
    EXPECT_EQ(failureCase([&] { file->read(0, 1).get(); }), RemoteError::Case::disconnected);
    EXPECT_EQ(failureCase([&] { file->attributes(); }), RemoteError::Case::disconnected);

    auto large = connected->openFile(remote(big.relativePath));
    EXPECT_EQ(testing::sha256Hex(readWhole(*large, 1 << 20)), big.sha256);
    large->close();
}

// A folder exists but has no size to read up to, so opening it is reported differently from
// opening a path that does not exist.
TEST_P(FTPSSessionOnServer, OnlyFilesWithASizeCanBeOpened) {
    EXPECT_EQ(failureCase([&] { connected->openFile(remote("tree/nested")); }),
              RemoteError::Case::unsupportedFile);
    EXPECT_EQ(failureCase([&] { connected->openFile(remote("tree/missing")); }),
              RemoteError::Case::fileNotFound);
}

TEST_P(FTPSSessionOnServer, AFileThatGrewAfterAFullReadShowsItsNewVersion) {
    testing::ServedScratchFolder scratch("grown");
    scratch.writeFile("log.txt", "first line\n");
    const std::string path = scratch.remotePath(server(), "log.txt");
    auto file = connected->openFile(path);
    const auto opened = file->attributes();
    EXPECT_EQ(opened.byteCount, 11u);
    // Reads 4, 4 and 3 bytes and then the empty block, so the reader has seen the end at offset 11
    // before the file grows.
    EXPECT_EQ(stringOf(readWhole(*file, 4)), "first line\n");
    scratch.writeFile("log.txt", "first line\nsecond line\n");
    // This has to come from the server again: attributes kept from the open would still say 11
    // bytes. The new contents have 11 + 12 = 23.
    const auto now = file->attributes();
    EXPECT_EQ(now.byteCount, 23u);
    EXPECT_NE(now, opened);
    // Offset 11 was the end of the file a moment ago. A reader that remembered that end would
    // return an empty block here.
    EXPECT_EQ(stringOf(file->read(11, 100).get()), "second line\n");
    file->close();
}

TEST_P(FTPSSessionOnServer, AbortEndsWaitingCallsAndRefusesLaterOnes) {
    const auto big = TestServers::get().bigFile();
    auto file = connected->openFile(remote(big.relativePath));
    // Gets the transfer going before the second thread starts, so that the abort meets a file that
    // is already being read.
    ASSERT_FALSE(file->read(0, 65536).get().empty());
    std::atomic<bool> stop{false};
    auto reading = std::async(std::launch::async, [&] {
        std::uint64_t offset = 65536;
        while (!stop) {
            // The loop is left through the exception that get() throws after the abort. std::async
            // keeps it in the future, and `reading.get()` below throws it again in the test's own
            // thread.
            const Bytes block = file->read(offset, 65536).get();
            offset += block.size();
            // The pause slows the reader so that the big file lasts until the abort: in about 100
            // ms it takes at most some 100 blocks of 65,536 bytes, roughly 6.5 MB.
            std::this_thread::sleep_for(1ms);
        }
    });
    std::this_thread::sleep_for(100ms);
    const auto abortedAt = std::chrono::steady_clock::now();
    connected->abort();
    // Waiting with a limit makes a read that never ends a failure instead of a hang in get(). The
    // limit on the next line is the real one: the abort has to wake the reader within 250 ms.
    ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - abortedAt, 250ms);
    EXPECT_THROW(reading.get(), CancellationError);
    EXPECT_THROW(connected->listDirectory(remote("tree")), CancellationError);
    EXPECT_THROW(connected->attributes(remote("tree/hello.txt")), CancellationError);
    // Checked before file->close(), so that it is the failed read, not the close, that must have
    // released the transfer.
    EXPECT_EQ(connected->control().registeredCount(), 0u) << "the failed read gave its transfer up";
    file->close();
}

TEST_P(FTPSSessionOnServer, OperationsOfOneSessionRunAtTheSameTimeOnSeveralThreads) {
    const Bytes hello = testing::localFileContents(TestServers::get().localPath("tree/hello.txt"));
    std::atomic<int> failures{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 4; ++round) {
                try {
                    // Mixes the kinds of work: in round 0 threads 0 to 5 take cases 0, 1, 2, 0, 1,
                    // 2, and each moves on by one per round. The 24 operations come to eight of
                    // each kind.
                    switch ((t + round) % 3) {
                    case 0:
                        failures += connected->listDirectory(remote("tree")).size() == 8 ? 0 : 1;
                        break;
                    case 1: {
                        auto file = connected->openFile(remote("tree/hello.txt"));
                        failures += readWhole(*file, 5) == hello ? 0 : 1;
                        file->close();
                        break;
                    }
                    default:
                        failures +=
                            connected->attributes(remote("tree/nested")).kind == RemoteEntryKind::directory
                                ? 0
                                : 1;
                    }
                } catch (const std::exception& error) {
                    // An exception that left a thread's function would end the whole process
                    // through std::terminate, so it is turned into a test failure here.
                    ADD_FAILURE() << diagnosticText(error);
                    ++failures;
                }
            }
        });
    }
    // Destroying a std::jthread joins it, so after this line the threads have finished and both
    // the failure count and the registered transfers are final.
    threads.clear();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(connected->control().registeredCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Servers, FTPSSessionOnServer,
                         ::testing::Values(TestServer::ftpsExplicit, TestServer::ftpsMLSD),
                         [](const auto& info) { return testing::testNameOf(info.param); });

// A file the server refuses to read (mode 000) costs that read alone: ProFTPD closes its passive listener
// with the refusal, so libcurl's fallback to PASV reads RETR's 550 and leaves PASV's own reply unread on the
// control connection, which then must not serve the session's next request.
class FTPSRefusalOnServer : public FTPSSessionOnServer {};

TEST_P(FTPSRefusalOnServer, AFileTheServerRefusesCostsItsReadAloneAndTheSessionGoesOn) {
    testing::ServedScratchFolder scratch("refused");
    scratch.writeFile("a.txt", "a\n");
    scratch.writeFile("unreadable.txt", "secret\n");
    scratch.writeFile("z.txt", "z\n");
    // The refusal rests on the file's mode alone. The file still has its name in the folder, which
    // is why the listing below counts three items.
    std::filesystem::permissions(scratch / "unreadable.txt", std::filesystem::perms::none);

    // The second round meets the refusal on a session that has already been through one, so a
    // control connection left out of step by the first would show here.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(failureCase([&] {
                      const auto file = connected->openFile(scratch.remotePath(server(), "unreadable.txt"));
                      // Opening may succeed, since a size can be had without reading. The read
                      // belongs inside the checked operation because the refusal may only come
                      // with the transfer.
                      readWhole(*file, 4096);
                  }),
                  RemoteError::Case::fileNotFound);
        for (const std::string name : {"a.txt", "z.txt"}) {
            const auto file = connected->openFile(scratch.remotePath(server(), name));
            // The expected text follows from the name: "a.txt" holds "a" and a line feed. Another
            // file's reply or data on a reused connection would not match.
            EXPECT_EQ(stringOf(readWhole(*file, 4096)), name.substr(0, 1) + "\n");
            file->close();
        }
        EXPECT_EQ(connected->listDirectory(scratch.remotePath(server())).size(), 3u);
    }
}

// GoogleTest ties tests to the suite they are declared for, so these five servers run the refusal
// test alone. The tests of the base fixture keep their own two servers.
INSTANTIATE_TEST_SUITE_P(Servers, FTPSRefusalOnServer,
                         ::testing::Values(TestServer::ftpsExplicit, TestServer::ftpsMLSD,
                                           TestServer::proftpdExplicit, TestServer::proftpdImplicit,
                                           TestServer::pureftpdExplicit),
                         [](const auto& info) { return testing::testNameOf(info.param); });

TEST(FTPSSessionServer, SequentialReadsShareOneTransferAndAJumpStartsANewOne) {
    const auto server = TestServer::ftpsExplicit;
    auto connected = testing::connectTo(server);
    testing::ServedScratchFolder scratch("transfers");
    std::string contents;
    for (int i = 0; i < 200000; ++i) {
        contents += static_cast<char>('a' + i % 26);
    }
    scratch.writeFile("letters.txt", contents);
    const std::string path = scratch.remotePath(server, "letters.txt");

    auto file = connected->openFile(path);
    std::uint64_t offset = 0;
    // When the blocks are full, 25 reads of 4096 bytes reach offset 102,400. All of them have to
    // come out of a single RETR.
    while (offset < 100000) {
        offset += file->read(offset, 4096).get().size();
    }
    // The log is shared by everything that talks to this server. Searching for the scratch
    // folder's path keeps transfers of other files out of the count.
    EXPECT_EQ(testing::loggedCommands(server, "RETR", scratch.relativePath()), 1u);

    // A jump ahead also opens a new transfer at the offset asked. The alphabet repeats every 26
    // bytes and 150,000 % 26 is 6, so the five bytes are "ghijk"; data from a wrong offset would
    // nearly always differ.
    EXPECT_EQ(stringOf(file->read(150000, 5).get()), contents.substr(150000, 5));
    EXPECT_EQ(testing::loggedCommands(server, "RETR", scratch.relativePath()), 2u);
    file->close();
}

TEST(FTPSSessionServer, ReadsOfAnyLengthTakeWhatWasReadAheadInOrder) {
    const auto server = TestServer::ftpsExplicit;
    auto connected = testing::connectTo(server);
    testing::ServedScratchFolder scratch("ahead");
    std::string contents(3 * 1024 * 1024 + 123, '\0');
    for (std::size_t i = 0; i < contents.size(); ++i) {
        // The pattern makes misplaced blocks visible: 65,536 bytes further on, the value is higher
        // by 7 * 65,536 + 16, which is 191 modulo 251, so blocks of that length put in the wrong
        // order differ in each byte.
        contents[i] = static_cast<char>((i * 7 + i / 4096) % 251);
    }
    scratch.writeFile("pattern.bin", contents);
    const std::string path = scratch.remotePath(server, "pattern.bin");

    auto file = connected->openFile(path);
    // Lengths that match the blocks read ahead, split them and span several; pauses let it read far ahead.
    const std::uint32_t lengths[] = {65'536, 1'000, 200'000, 65'536, 300'000, 7};
    std::string received;
    for (std::size_t round = 0; received.size() < contents.size(); ++round) {
        // The offset is what has arrived so far, not the sum of the lengths asked, so a short
        // block moves the next read back accordingly.
        const Bytes block = file->read(received.size(), lengths[round % std::size(lengths)]).get();
        ASSERT_FALSE(block.empty()) << "the end came early, at " << received.size();
        received += stringOf(block);
        // There are six lengths but a pause after every fifth round, so the pauses shift through
        // the list: rounds 0, 5 and 10 use lengths 65,536, 7 and 300,000.
        if (round % 5 == 0) {
            std::this_thread::sleep_for(20ms);
        }
    }
    // Comparing inside EXPECT_TRUE keeps a failure from printing both strings of 3 MB.
    EXPECT_TRUE(received == contents) << "the bytes as the server has them, in order";
    EXPECT_TRUE(file->read(contents.size(), 10).get().empty()) << "the end of the file";
    EXPECT_EQ(testing::loggedCommands(server, "RETR", scratch.relativePath()), 1u);

    // Offset 5 has long been handed out and lies behind the one running transfer, so reading it
    // again costs a second RETR.
    EXPECT_EQ(stringOf(file->read(5, 3).get()), contents.substr(5, 3)) << "a jump back";
    EXPECT_EQ(testing::loggedCommands(server, "RETR", scratch.relativePath()), 2u);
    file->close();
}

TEST(FTPSSessionServer, WithoutMachineListingsTheSessionFallsBackAndRemembers) {
    const auto server = TestServer::ftpsExplicit;
    FTPSServerCapabilities capabilities;
    const auto profile = testing::ftpsProfile(server);
    // FEAT asked without a usable answer: every command is tried until the server refuses it.
    capabilities.recordFeatures(std::nullopt, profile);
    const auto log = testing::LogRecorder::make();
    auto session = connectRecorded(profile, capabilities, *log);

    EXPECT_FALSE(capabilities.isRefused("MLST", profile));
    const auto entries = session->listDirectory(TestServers::get().remotePath(server, "tree"));
    EXPECT_EQ(entries.size(), 8u);
    // MLSD has no name of its own in the record: the FTP standard announces it together with MLST
    // under the one feature "MLST", so a refused MLSD marks that.
    EXPECT_TRUE(capabilities.isRefused("MLST", profile)) << "MLSD answered 500";
    EXPECT_FALSE(capabilities.isRefused("SIZE", profile));
    const std::string tag = session->configuration().sessionTag();
    EXPECT_EQ(log->messages(LogLevel::notice),
              std::vector<std::string>{tag + " MLSD unavailable; using LIST for this server from now on"});
    session->listDirectory(TestServers::get().remotePath(server, "tree"));
    EXPECT_EQ(log->messages(LogLevel::notice).size(), 1u) << "the second listing sends LIST at once";

    // With MLST refused, a path is tried with SIZE, which fails for a folder. That failure must
    // lead to the parent listing for this path alone; marking SIZE as refused would take it away
    // from later files on the server too.
    const auto folder = session->attributes(TestServers::get().remotePath(server, "tree/nested"));
    EXPECT_EQ(folder.kind, RemoteEntryKind::directory);
    EXPECT_FALSE(capabilities.isRefused("SIZE", profile)) << "a folder's 550 is no refusal of SIZE";
    session->close();
}

// An opened file's version carries MLST's date; where the server has no MLST, MDTM's, asked in the one
// request that asks for the size; where it has neither, the size alone, and the log says so once for the
// server.
TEST(FTPSSessionServer, AFileVersionCarriesTheExactDateTheServerOffers) {
    using Features = std::set<std::string>;
    struct Case {
        const char* description;
        TestServer server;
        std::optional<Features> features; // recorded in place of the server's FEAT reply
        bool dated;
    };
    const Case cases[] = {
        {"machine listings", TestServer::ftpsMLSD, std::nullopt, true},
        {"MDTM", TestServer::ftpsExplicit, std::nullopt, true},
        {"neither", TestServer::ftpsExplicit, Features{"EPSV", "PASV", "REST", "SIZE"}, false},
    };
    const Date served = Date::fromUnixSeconds(1704164645); // every date of the served tree
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        FTPSServerCapabilities capabilities;
        const auto profile = testing::ftpsProfile(c.server);
        // Without features the record stays empty and the connect sends FEAT itself. With them the
        // server counts as already asked, so commands missing from the set are left unused, even
        // MDTM, which this server does have.
        if (c.features) {
            capabilities.recordFeatures(*c.features, profile);
        }
        const auto log = testing::LogRecorder::make();
        auto session = connectRecorded(profile, capabilities, *log);
        const std::string tag = session->configuration().sessionTag();
        const std::string path = TestServers::get().remotePath(c.server, "tree/hello.txt");

        const RemoteFileVersion expected{18, c.dated ? std::optional(served) : std::nullopt};
        // The second open shows that the notice about missing dates is logged once for the server
        // and not once per file. It also doubles the number of SIZE requests counted below.
        for (int open = 0; open < 2; ++open) {
            const auto file = session->openFile(path);
            EXPECT_EQ(file->attributes(), expected) << "at the open";
            EXPECT_EQ(readWhole(*file, 64).size(), 18u);
            EXPECT_EQ(file->attributes(), expected) << "after the copy";
            file->close();
        }
        const auto notices = log->messages(LogLevel::notice);
        if (c.dated) {
            // GoogleTest evaluates the streamed message only when the check fails, so front() is
            // not called on an empty list.
            EXPECT_TRUE(notices.empty()) << notices.front();
        } else {
            EXPECT_EQ(notices, std::vector<std::string>{
                                   tag + " MLST and MDTM unavailable; a changed file on this server "
                                         "is noticed only when its size changes"});
        }
        std::size_t sizeRequests = 0;
        for (const std::string& started : log->messages(LogLevel::debug, "Starting " + tag)) {
            if (started.find("*SIZE ") != std::string::npos) {
                ++sizeRequests;
                // The asterisk is libcurl's mark for a command that may fail without ending the
                // request. With dates, SIZE and MDTM have to be in the same request; without them,
                // the line must not end in MDTM.
                EXPECT_EQ(started.ends_with("commands=*TYPE I; *SIZE " + path + "; *MDTM " + path), c.dated)
                    << started;
            } else {
                EXPECT_EQ(started.find("MDTM"), std::string::npos) << "MDTM goes with SIZE: " << started;
            }
        }
        // Two opens with two requests each make 4. On the machine-listing server MLST answers size
        // and date together, so SIZE is not sent at all.
        EXPECT_EQ(sizeRequests, c.server == TestServer::ftpsExplicit ? 4u : 0u)
            << "one at each open and one after each copy";
        session->close();
    }
}

// One name the listing cannot carry (bytes that are not UTF-8, a line feed or carriage return that breaks its
// listing line) costs that item alone: the folder lists its other items, says how many it left out, and the
// items beside the odd ones open as before, also where their attributes come from that listing.
TEST(FTPSSessionServer, AFolderListsItsItemsBesideNamesItsListingCannotCarry) {
    testing::ServedScratchFolder scratch("odd-names");
    scratch.writeNamesBesideOddOnes();
    struct Case {
        TestServer server;
        std::vector<std::string> names;
        std::size_t unreadable;
    };
    // The MLSD server writes "?" for each byte of a name that is not UTF-8: those lines read, under names
    // that are not the files' own.
    const Case cases[] = {
        {TestServer::ftpsExplicit, {"docs", "plain.txt"}, 4},
        {TestServer::ftpsMLSD, {"bad?byte.txt", "caf?.txt", "docs", "plain.txt"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::testNameOf(c.server));
        FTPSServerCapabilities capabilities;
        const auto profile = testing::ftpsProfile(c.server);
        const auto log = testing::LogRecorder::make();
        auto session = connectRecorded(profile, capabilities, *log);
        const std::string tag = session->configuration().sessionTag();
        const std::string folder = scratch.remotePath(c.server);

        const RemoteFolderListing listed = session->listFolder(folder);
        std::vector<std::string> names;
        for (const auto& [name, entry] : byName(listed.entries)) {
            names.push_back(name);
        }
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(listed.unreadableCount, c.unreadable);
        EXPECT_EQ(byName(session->listDirectory(folder)).size(), c.names.size());
        const std::string leftOut =
            tag + " Listing lines left out as unreadable count=" + std::to_string(c.unreadable) +
            " path=" + folder + "/";
        // listFolder and listDirectory each read the folder once, hence two equal lines. The check
        // stands before the marks below, since lookups through the parent listing may read the
        // folder again and log more.
        EXPECT_EQ(log->messages(LogLevel::warning), (std::vector<std::string>{leftOut, leftOut}))
            << "once for each listing";

        // With both commands marked as refused, the attributes of "docs" and "plain.txt" can only
        // come from the listing that also holds the unreadable lines.
        capabilities.markRefused("MLST", profile);
        capabilities.markRefused("SIZE", profile);
        EXPECT_EQ(session->attributes(folder + "/docs").kind, RemoteEntryKind::directory);
        const auto file = session->openFile(folder + "/plain.txt");
        EXPECT_EQ(readWhole(*file, 64), bytesOf("plain\n"));
        file->close();
        session->close();
    }
}

// A folder whose one item has a name the listing cannot carry opens as a folder with that item left out and
// counted, not as a listing the client cannot read. The MLSD server writes "?" for a byte that is not UTF-8,
// and lists that item under the name so written.
TEST(FTPSSessionServer, AFolderWhoseOneNameCannotBeReadListsAsSuch) {
    struct Case {
        const char* description;
        std::string name;
        TestServer server;
        std::vector<std::string> names;
    };
    // An empty list of names means the item is left out and counted. A hexadecimal escape takes in
    // all hex digits that follow it, so in a new name the character after one must not be 0-9 or
    // a-f unless the literal is split there.
    const Case cases[] = {
        {"Latin-1", "caf\xE9.txt", TestServer::ftpsExplicit, {}},
        {"line feed", "new\nline.txt", TestServer::ftpsExplicit, {}},
        {"carriage return", "carriage\rreturn.txt", TestServer::ftpsExplicit, {}},
        {"a folder in Latin-1", "d\xE9j\xE0/inside.txt", TestServer::ftpsExplicit, {}},
        {"Latin-1", "caf\xE9.txt", TestServer::ftpsMLSD, {"caf?.txt"}},
        {"line feed", "new\nline.txt", TestServer::ftpsMLSD, {}},
        {"carriage return", "carriage\rreturn.txt", TestServer::ftpsMLSD, {}},
    };
    testing::ServedScratchFolder scratch("one-odd-name");
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(std::string(c.description) + " on " + testing::testNameOf(c.server));
        // The scratch folder is shared by the cases, so each gets a subfolder of its own ("old0",
        // "old1" and so on) that holds exactly one item.
        const std::string folder = "old" + std::to_string(n);
        scratch.writeFile(folder + "/" + c.name, "odd\n");
        FTPSServerCapabilities capabilities;
        const auto log = testing::LogRecorder::make();
        auto session = connectRecorded(testing::ftpsProfile(c.server), capabilities, *log);

        const RemoteFolderListing listed = session->listFolder(scratch.remotePath(c.server, folder));
        std::vector<std::string> names;
        for (const auto& [name, entry] : byName(listed.entries)) {
            names.push_back(name);
        }
        EXPECT_EQ(names, c.names);
        // Follows from there being one item: it is either listed by name, leaving 0 unreadable, or
        // left out and counted as 1.
        EXPECT_EQ(listed.unreadableCount, c.names.empty() ? 1u : 0u);
        session->close();
    }
}

TEST(FTPSSessionServer, FEATIsAskedOncePerServer) {
    const auto server = TestServer::ftpsImplicit;
    FTPSServerCapabilities capabilities;
    const auto profile = testing::ftpsProfile(server);
    const auto log = testing::LogRecorder::make();
    FTPSConnection::Options options;
    options.capabilities = &capabilities;
    options.logger = log->logger("ftps");
    const auto credential = ConnectionCredential::password(TestServers::get().password());

    auto first = FTPSConnection::connect(profile, credential, options);
    const std::string firstTag = first->configuration().sessionTag();
    // The whole line is compared, so a server that advertises one feature more or less fails here.
    EXPECT_EQ(
        log->messages(LogLevel::info, firstTag + " server features="),
        std::vector<std::string>{firstTag + " server features=EPSV MDTM PASV PBSZ PROT REST SIZE TVFS UTF8"});
    EXPECT_EQ(log->messages(LogLevel::info, firstTag + " FTPS TLS verified and authenticated home="),
              std::vector<std::string>{firstTag + " FTPS TLS verified and authenticated home=" +
                                       TestServers::get().remoteRoot(server)});
    const auto recorded = capabilities.endpoint(profile);
    // Has to be an ASSERT: the next line goes through both optionals.
    ASSERT_TRUE(recorded && recorded->askedForFeatures && recorded->features);
    EXPECT_EQ(recorded->features->count("SIZE"), 1u);
    EXPECT_TRUE(capabilities.isRefused("MLST", profile)) << "vsftpd does not advertise machine listings";

    // A second connection sends no FEAT, so the record stays as the first one left it, also when it was
    // emptied meanwhile.
    capabilities.recordFeatures(std::nullopt, profile);
    auto second = FTPSConnection::connect(profile, credential, options);
    // A FEAT on the second connection would have filled the emptied record again, so its staying
    // empty shows that none was sent.
    EXPECT_FALSE(capabilities.endpoint(profile)->features);
    const std::string secondTag = second->configuration().sessionTag();
    EXPECT_TRUE(log->messages(LogLevel::info, secondTag + " server features=").empty());
    const auto completed = log->messages(LogLevel::debug, "Completed " + secondTag);
    // The second connect completes a single request, PWD, whose 257 reply carries the home folder.
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_NE(completed[0].find("commands=*PWD reply=257"), std::string::npos) << completed[0];
    EXPECT_EQ(completed[0].find("FEAT"), std::string::npos) << completed[0];
    first->close();
    second->close();
}

TEST(FTPSSessionServer, ConnectingAsksAboutAnUnknownCertificate) {
    const auto server = TestServer::ftpsExplicit;
    FTPSServerCapabilities capabilities;
    FTPSConnection::Options options;
    options.capabilities = &capabilities;
    const auto credential = ConnectionCredential::password(TestServers::get().password());
    // Left unapproved on purpose. The three connects share this profile and differ in the handler:
    // none, one that agrees and one that declines.
    const auto profile = testing::ftpsProfile(server, false);

    try {
        FTPSConnection::connect(profile, credential, options);
        ADD_FAILURE() << "connected without an approval";
    } catch (const RemoteError& error) {
        // Without a handler the connect cannot ask, so the error itself carries the server's
        // certificate for the caller to decide on. ASSERT guards the next line, which relies on
        // that certificate.
        ASSERT_EQ(error.errorCase(), RemoteError::Case::tlsCertificateApproval);
        EXPECT_EQ(error.certificate()->der(), TestServers::get().certificateDER(server));
    }
    EXPECT_FALSE(capabilities.hasAskedForFeatures(profile)) << "a failed connect records nothing";

    int asked = 0;
    options.approveCertificate = [&](const ConnectionProfile&, const TLSCertificate&, std::stop_token) {
        ++asked;
        return true;
    };
    auto session = FTPSConnection::connect(profile, credential, options);
    EXPECT_EQ(session->listDirectory(TestServers::get().remotePath(server, "tree")).size(), 8u);
    // The listing after the connect must not ask again, so the approval has to be kept with the
    // session.
    EXPECT_EQ(asked, 1) << "the approval holds for the rest of the session";
    session->close();

    options.approveCertificate = [](const ConnectionProfile&, const TLSCertificate&, std::stop_token) {
        return false;
    };
    // The earlier approval was not written into the profile, so this connect asks afresh. A
    // declined certificate is reported as invalid, not as waiting for approval.
    EXPECT_EQ(failureCase([&] { FTPSConnection::connect(profile, credential, options); }),
              RemoteError::Case::tlsCertificateInvalid);
}

TEST(FTPSSessionServer, AWrongPasswordFailsAuthentication) {
    FTPSServerCapabilities capabilities;
    FTPSConnection::Options options;
    // A record of its own keeps this failed login away from the process-wide one.
    options.capabilities = &capabilities;
    EXPECT_EQ(failureCase([&] {
                  FTPSConnection::connect(testing::ftpsProfile(TestServer::ftpsMLSD),
                                          ConnectionCredential::password("not the password"), options);
              }),
              RemoteError::Case::authenticationFailed);
}

TEST(FTPSSessionServer, AfterAReadFailedTheReaderStartsAgainFromTheOffsetAsked) {
    const auto server = TestServer::ftpsExplicit;
    auto connected = testing::connectTo(server);
    testing::ServedScratchFolder scratch("retry");
    const auto big = TestServers::get().bigFile();
    // The link gives the big file a path that belongs to this test, and that path is then used to
    // pick the server sessions to kill.
    const auto link = scratch.linkServedFile(big.relativePath, "big.bin");
    auto file = connected->openFile(scratch.remotePath(server, "big.bin"));
    Bytes first = file->read(0, 65536).get();
    ASSERT_FALSE(first.empty());

    // At least one session must have been killed, or the loop below would read the file to its end
    // without meeting a failure.
    ASSERT_GE(TestServers::get().killSessionsReading(server, link), 1u);
    std::uint64_t offset = first.size();
    bool failed = false;
    // The failure need not come at once: blocks that arrived before the kill may still be handed
    // out. Only a successful read moves the offset, so after the loop it is the one whose read
    // failed.
    while (!failed) {
        try {
            const Bytes block = file->read(offset, 65536).get();
            // An empty block would mean the end of the file. Without this check the loop would
            // then ask for the same offset for ever.
            ASSERT_FALSE(block.empty()) << "the whole file arrived from a killed session";
            offset += block.size();
        } catch (const RemoteError&) {
            failed = true;
        }
    }
    // The same offset again: a new transfer from there.
    const Bytes again = file->read(offset, 1000).get();
    const Bytes expected = testing::localFileContents(TestServers::get().localPath(big.relativePath));
    ASSERT_FALSE(again.empty());
    // Compares only as many bytes as arrived, since the block may be shorter than 1000. They are
    // matched against the local file at the failed offset, so a reader that restarted at 0 or
    // skipped a block would show.
    EXPECT_TRUE(
        std::equal(again.begin(), again.end(), expected.begin() + static_cast<std::ptrdiff_t>(offset)));
    file->close();
}

} // namespace
} // namespace quillmere
