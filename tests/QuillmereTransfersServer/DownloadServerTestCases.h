#pragma once

#include "QuillmereCore/ConnectionCredential.h"
#include "QuillmereCore/CredentialReader.h"
#include "QuillmereCore/Crypto.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/FileDescriptor.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereCore/Unicode.h"
#include "QuillmereTransfers/DownloadError.h"
#include "QuillmereTransfers/DownloadWorkArea.h"
#include "QuillmereTransfers/DownloadWorker.h"
#include "QuillmereTransfers/TransferCoordinator.h"
#include "support/InMemoryCredentialStore.h"
#include "support/ServedFileReadGate.h"
#include "support/TemporaryDirectory.h"
#include "support/TestServers.h"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <unistd.h>

// The download tests run against each loopback server. Every suite's executable links one protocol client
// and provides its connector; the cases are shared.
namespace quillmere {

// The connect operation of the client that serves `server`, as the application makes it.
RemoteConnector serverConnector(testing::TestServer server, std::shared_ptr<CredentialReader> credentials);

namespace {

namespace fs = std::filesystem;
using namespace quillmere::testing;

constexpr std::uint64_t MiB = 1'048'576;

std::string testName(TestServer server) {
    std::string name;
    for (const char c : serverName(server)) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            name += c;
        }
    }
    return name;
}

// A saved profile for the server, its host key or certificate approved, and a connector as the application
// makes it, reading the password from a store.
struct ServerConnection {
    ConnectionProfile profile;
    RemoteConnector connect;

    explicit ServerConnection(TestServer server) {
        const TestServers& servers = TestServers::get();
        const bool isSSH = server == TestServer::sshd;
        const ConnectionProtocol protocol = isSSH ? ConnectionProtocol::sftp
                                            : server == TestServer::ftpsImplicit
                                                ? ConnectionProtocol::ftpsImplicit
                                                : ConnectionProtocol::ftpsExplicit;
        profile = ConnectionProfile::make(UUID::random(), std::string(serverName(server)), servers.host(),
                                          servers.port(server), servers.user(), protocol,
                                          AuthenticationMethod::password, UUID::random(), ".", 4);
        if (isSSH) {
            profile.trustedHostKey = servers.hostKey(SSHHostKeyType::ed25519).line;
        } else {
            profile.approveCertificate(servers.certificateDER(server));
        }
        auto store = std::make_shared<InMemoryCredentialStore>();
        store->save(ConnectionCredential::password(servers.password()), profile.credentialID);
        connect = serverConnector(server, store);
    }
};

struct Snapshot {
    std::map<std::string, std::string> files; // relative path -> contents
    std::set<std::string> folders;
};

Snapshot snapshotOf(const fs::path& root) {
    Snapshot snapshot;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(item.path(), root).string();
        if (item.is_directory()) {
            snapshot.folders.insert(relative);
        } else {
            snapshot.files[relative] = readFile(item.path());
        }
    }
    return snapshot;
}

std::string sha256OfFile(const fs::path& path) {
    return hexString(sha256(bytesOf(readFile(path))));
}

class DownloadServerTests : public ::testing::TestWithParam<TestServer> {
protected:
    const TestServers& servers = TestServers::get();
    TemporaryDirectory directory;
    fs::path destination = directory / "Downloads";
    ServerConnection connection{GetParam()};
    DownloadWorkerSettings settings;

    void SetUp() override {
        fs::create_directory(destination);
        settings.checkpointInterval = std::chrono::nanoseconds(0);
    }

    TransferJob job(std::string_view relative, std::string name, RemoteEntryKind kind) const {
        return TransferJob::make(
            UUID::random(), servers.remotePath(GetParam(), relative),
            DownloadDestination{URL::fileURL(destination.string(), true), std::nullopt, std::move(name)},
            std::nullopt, kind);
    }
    DownloadResult run(
        const TransferJob& job, const DownloadProgressHandler& progress = [](const DownloadProgress&) {}) {
        return DownloadWorker(connection.connect, settings).run(job, connection.profile, progress);
    }
};

// A folder of nested folders, empty files and an empty folder, names with spaces and UTF-8, a file of
// several read pieces, and the NFC and NFD forms of one name with other contents.
void writeTree(const ServedScratchFolder& scratch) {
    std::string pieces;
    for (int i = 0; pieces.size() < 200'000; ++i) {
        pieces += std::to_string(i * 7919) + ",";
    }
    scratch.writeFile("tree/hello.txt", "Hello, Quillmere!\n");
    scratch.writeFile("tree/empty.txt", "");
    scratch.writeFile("tree/nested/level1/level2/level3/deep.txt", "deep\n");
    scratch.writeFile("tree/nested/level1/level2/empty.txt", "");
    scratch.writeFile("tree/nested/level1/pieces.bin", pieces);
    scratch.writeFile("tree/with space/file with spaces.txt", "spaces\n");
    scratch.writeFile("tree/unicode/\u00dcn\u00efc\u00f8d\u00e9 \u65e5\u672c\u8a9e.txt", "utf-8 name\n");
    scratch.writeFile("tree/unicode/\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac/\u03ba\u03b5\u03af.txt",
                      "greek\n");
    fs::create_directory(scratch / "tree" / "empty folder");
    fs::permissions(scratch / "tree" / "empty folder", fs::perms(0755));
    scratch.writeFile("tree/normalization/" + unicode::nfc("caf\u00e9.txt"), "NFC form\n");
    scratch.writeFile("tree/normalization/" + unicode::nfd("caf\u00e9.txt"), "NFD form, longer\n");
}

TEST_P(DownloadServerTests, AFolderArrivesWholeBesideItemsOfTheSameName) {
    const ServedScratchFolder scratch("tree");
    writeTree(scratch);
    fs::create_directory(destination / "tree");
    writeFileAtomically(destination / "tree" / "mine.txt", "mine");
    writeFileAtomically(destination / "tree.partial", "someone's partial");

    const DownloadResult result = run(
        TransferJob::make(UUID::random(), scratch.remotePath(GetParam(), "tree"),
                          DownloadDestination{URL::fileURL(destination.string(), true), std::nullopt, "tree"},
                          std::nullopt, RemoteEntryKind::directory));

    const fs::path published = destination / "tree (2)";
    EXPECT_EQ(*result.destination.fileSystemPath(), published.string());
    EXPECT_EQ(readFile(destination / "tree" / "mine.txt"), "mine");
    EXPECT_EQ(readFile(destination / "tree.partial"), "someone's partial");

    Snapshot served = snapshotOf(scratch / "tree");
    Snapshot downloaded = snapshotOf(published);
    EXPECT_EQ(downloaded.folders, served.folders) << "empty and nested folders included";
    // The NFC and NFD forms of one name are two files; the second takes a numbered name.
    const std::string nfcName = "normalization/" + unicode::nfc("caf\u00e9.txt");
    const std::string nfdName = "normalization/" + unicode::nfd("caf\u00e9.txt");
    const std::string numbered = "normalization/" + unicode::nfc("caf\u00e9 (2).txt");
    std::multiset<std::string> twinContents;
    for (const std::string& name : {nfcName, nfdName, numbered, unicode::nfd(numbered)}) {
        if (const auto it = downloaded.files.find(name); it != downloaded.files.end()) {
            twinContents.insert(it->second);
            downloaded.files.erase(it);
        }
    }
    EXPECT_EQ(twinContents, (std::multiset<std::string>{"NFC form\n", "NFD form, longer\n"}));
    served.files.erase(nfcName);
    served.files.erase(nfdName);
    EXPECT_EQ(downloaded.files, served.files) << "every other file byte for byte, under its own name";
}

// A folder of links: none is followed, each is counted once.
class DownloadLinkServerTests : public DownloadServerTests {};

TEST_P(DownloadLinkServerTests, LinksAreSkippedAndCounted) {
    const DownloadResult result = run(job("links", "links", RemoteEntryKind::directory));
    EXPECT_EQ(result.skippedCount, 3);
    const Snapshot downloaded = snapshotOf(destination / "links");
    EXPECT_EQ(downloaded.files,
              (std::map<std::string, std::string>{{"target.txt", "link target\n"},
                                                  {"target-folder/inside.txt", "inside\n"}}));
}

// Names that a listing or a request cannot carry beside ordinary items: bytes that are not UTF-8, a line feed
// and a carriage return (ServedScratchFolder::writeNamesBesideOddOnes), BEL and ESC. Each costs its own item
// alone: the download ends with every item the protocol can name, and says what it left out and why.
class DownloadOddNameServerTests : public DownloadServerTests {
protected:
    struct Expected {
        std::map<std::string, std::string> files;
        std::int64_t unreadable = 0;
        std::int64_t unrequestable = 0;
    };

    // SFTP names are bytes: a name that is not UTF-8 cannot be read as a name, every other one is fetched.
    // FTP listings are lines of text, so a line break cuts a name in two, and libcurl puts no control
    // character into a request.
    Expected expected() const {
        Expected ordinary{{{"plain.txt", "plain\n"}, {"docs/inside.txt", "inside\n"}}, 0, 0};
        if (GetParam() != TestServer::sshd) {
            ordinary.unreadable = 4;
            ordinary.unrequestable = 2;
            return ordinary;
        }
        ordinary.files.insert({{"new\nline.txt", "line feed\n"},
                               {"carriage\rreturn.txt", "carriage return\n"},
                               {"bell\a.txt", "bell\n"},
                               {"esc\x1B[31m.txt", "escape\n"}});
        ordinary.unreadable = 2;
        return ordinary;
    }

    static void writeOddNames(const ServedScratchFolder& scratch) {
        scratch.writeNamesBesideOddOnes();
        scratch.writeFile("bell\a.txt", "bell\n");
        scratch.writeFile("esc\x1B[31m.txt", "escape\n");
    }

    TransferJob scratchJob(const ServedScratchFolder& scratch, std::string_view child, std::string name,
                           RemoteEntryKind kind) const {
        return TransferJob::make(
            UUID::random(), scratch.remotePath(GetParam(), child),
            DownloadDestination{URL::fileURL(destination.string(), true), std::nullopt, std::move(name)},
            std::nullopt, kind);
    }
};

TEST_P(DownloadOddNameServerTests, AFolderArrivesWithEveryItemItsNamesAllow) {
    const ServedScratchFolder scratch("odd-names");
    writeOddNames(scratch);
    const DownloadResult result = run(scratchJob(scratch, "", "odd", RemoteEntryKind::directory));

    const Expected wanted = expected();
    EXPECT_EQ(snapshotOf(destination / "odd").files, wanted.files);
    EXPECT_EQ(result.unreadableCount, wanted.unreadable);
    EXPECT_EQ(result.unrequestableCount, wanted.unrequestable);
    EXPECT_EQ(result.skippedCount, wanted.unreadable + wanted.unrequestable) << "no link among them";
}

// Alone, a file with a control character in its name arrives over SFTP; over FTPS it stops at once, saying
// why, where a retry would fail the same way for ever and hold back the connection's other downloads.
TEST_P(DownloadOddNameServerTests, AFileNamedWithAControlCharacterArrivesOrStopsSayingWhy) {
    const ServedScratchFolder scratch("odd-name");
    writeOddNames(scratch);
    const TransferJob bell = scratchJob(scratch, "bell\a.txt", "bell\a.txt", RemoteEntryKind::file);
    if (GetParam() == TestServer::sshd) {
        run(bell);
        EXPECT_EQ(readFile(destination / "bell\a.txt"), "bell\n");
        return;
    }
    try {
        run(bell);
        ADD_FAILURE() << "downloaded";
    } catch (const RemoteError& error) {
        EXPECT_EQ(error.errorCase(), RemoteError::Case::unrequestableName);
        EXPECT_EQ(TransferCoordinator::classifyFailure(std::make_exception_ptr(error)),
                  TransferFailure::needsAttention(TransferIssue::sourceChanged));
    }
    EXPECT_EQ(run(scratchJob(scratch, "plain.txt", "plain.txt", RemoteEntryKind::file)).version.byteCount, 6u)
        << "the connection serves the next download";
}

// A transfer cut by the server side resumes from its durable bytes.
class DownloadResumeServerTests : public DownloadServerTests {};

TEST_P(DownloadResumeServerTests, AFileCutInTheMiddleResumesFromItsDurableBytes) {
    const ServedScratchFolder scratch("resume");
    const ServedFile big = servers.bigFile();
    const fs::path served = scratch.linkServedFile(big.relativePath, "big.bin");
    writeFileAtomically(destination / "big.bin", "existing");
    const TransferJob download = TransferJob::make(
        UUID::random(), scratch.remotePath(GetParam(), "big.bin"),
        DownloadDestination{URL::fileURL(destination.string(), true), std::nullopt, "big.bin"}, std::nullopt,
        RemoteEntryKind::file);

    std::atomic<std::size_t> cut = 0;
    EXPECT_ANY_THROW(run(download, [&](const DownloadProgress& progress) {
        if (progress.durableBytes >= 16 * MiB && cut == 0) {
            cut = servers.killSessionsReading(GetParam(), served);
        }
    })) << "the cut ends the attempt";
    ASSERT_GE(cut.load(), 1u);

    std::optional<DownloadProgress> first;
    const DownloadResult result = run(download, [&](const DownloadProgress& progress) {
        if (!first) {
            first = progress;
        }
    });
    ASSERT_TRUE(first);
    EXPECT_GE(first->durableBytes, 16 * MiB) << "the second attempt starts where the first one's data ends";
    EXPECT_LT(first->durableBytes, big.size);
    EXPECT_EQ(*result.destination.fileSystemPath(), (destination / "big (2).bin").string());
    EXPECT_EQ(result.version.byteCount, big.size);
    EXPECT_EQ(sha256OfFile(destination / "big (2).bin"), big.sha256);
    EXPECT_EQ(readFile(destination / "big.bin"), "existing");
}

// A served file rewritten in place at its own size, so that only its modification time tells: 1 MiB that
// the download has received before the rewrite and 1 MiB that it receives after. A download that missed the
// rewrite would publish a file that is neither the old one nor the new one. The job holds the version its
// listing showed, as one queued from a browser does.
class DownloadSourceChangeServerTests : public DownloadServerTests {
protected:
    static constexpr std::uint64_t size = 12 * MiB;
    const ServedScratchFolder scratch{"changed"};
    const fs::path served = scratch / "data.bin";

    void SetUp() override {
        DownloadServerTests::SetUp();
        std::mt19937_64 generator(46);
        std::string contents(size, '\0');
        for (char& byte : contents) {
            byte = static_cast<char>(generator());
        }
        scratch.writeFile("data.bin", contents);
        // Written long ago, so that the rewrite moves the modification time by whole seconds.
        fs::last_write_time(served, fs::last_write_time(served) - std::chrono::hours(24 * 30));
    }

    TransferJob listedJob() const {
        const std::shared_ptr<RemoteSession> session = connection.connect(connection.profile, {});
        std::optional<RemoteFileVersion> version;
        for (const RemoteEntry& entry : session->listDirectory(scratch.remotePath(GetParam()))) {
            if (entry.name == "data.bin") {
                version = entry.fileVersion();
            }
        }
        session->close();
        EXPECT_TRUE(version);
        return TransferJob::make(
            UUID::random(), scratch.remotePath(GetParam(), "data.bin"),
            DownloadDestination{URL::fileURL(destination.string(), true), std::nullopt, "data.bin"}, version,
            RemoteEntryKind::file);
    }

    // Outside the ranges a resume compares, wherever it resumes from 4 MiB on.
    void rewrite() const {
        const FileDescriptor file(::open(served.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(file);
        const std::string other(MiB, '\x5a');
        for (const std::uint64_t offset : {1 * MiB, 10 * MiB}) {
            ASSERT_EQ(::pwrite(file.get(), other.data(), other.size(), static_cast<off_t>(offset)),
                      static_cast<ssize_t>(other.size()));
        }
    }

    void expectSourceChanged(
        const TransferJob& download,
        const DownloadProgressHandler& progress = [](const DownloadProgress&) {}) {
        try {
            run(download, progress);
            ADD_FAILURE() << "the download completed";
        } catch (const DownloadError& error) {
            EXPECT_EQ(error, DownloadError::sourceChanged());
        }
        for (const fs::directory_entry& item : fs::directory_iterator(destination)) {
            const std::string name = item.path().filename().string();
            EXPECT_TRUE(name == "data.bin.partial" || DownloadWorkArea::stagingJobID(name))
                << name << " appeared: nothing may take a final name";
        }
    }
};

TEST_P(DownloadSourceChangeServerTests, AFileRewrittenDuringTheCopyStopsAsChangedAndPublishesNothing) {
    const TransferJob download = listedJob();
    // The server's reads past 6 MiB wait for the rewrite, so that it sends both old and new bytes.
    ServedFileReadGate gate(served, 6 * MiB);
    std::atomic<bool> rewritten = false;
    expectSourceChanged(download, [&](const DownloadProgress& progress) {
        if (!rewritten && progress.durableBytes > 0 && progress.durableBytes < size) {
            rewrite();
            rewritten = true;
            gate.open();
        }
    });
    EXPECT_TRUE(rewritten);
}

TEST_P(DownloadSourceChangeServerTests, AFileRewrittenBeforeTheResumeStopsAsChangedAndPublishesNothing) {
    const TransferJob download = listedJob();
    struct Interrupted : std::runtime_error {
        Interrupted() : std::runtime_error("interrupted") {}
    };
    EXPECT_THROW(run(download,
                     [](const DownloadProgress& progress) {
                         if (progress.durableBytes >= 4 * MiB) {
                             throw Interrupted();
                         }
                     }),
                 Interrupted);
    rewrite();
    expectSourceChanged(download);
}

} // namespace
} // namespace quillmere
