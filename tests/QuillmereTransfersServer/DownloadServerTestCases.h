#pragma once

#include "QuillmereCore/ConnectionCredential.h"
#include "QuillmereCore/CredentialReader.h"
#include "QuillmereCore/Crypto.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/FileDescriptor.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereCore/Unicode.h"
#include "QuillmereTransfers/Coordinator/TransferCoordinator.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadWorkArea.h"
#include "QuillmereTransfers/Download/DownloadWorker.h"
#include "QuillmereTransfers/Job/DownloadError.h"
#include "QuillmereTransfers/TransferEngine.h"
#include "support/InMemoryCredentialStore.h"
#include "support/InMemoryTransferQueueStore.h"
#include "support/LogRecorder.h"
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
#include <sys/stat.h>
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
        const bool isSSH = isSFTPServer(server);
        const ConnectionProtocol protocol = isSSH                         ? ConnectionProtocol::sftp
                                            : isImplicitTLSServer(server) ? ConnectionProtocol::ftpsImplicit
                                                                          : ConnectionProtocol::ftpsExplicit;
        profile = ConnectionProfile::make(UUID::random(), std::string(serverName(server)), servers.host(),
                                          servers.port(server), servers.user(server), protocol,
                                          AuthenticationMethod::password, UUID::random(), ".", 4);
        if (isSSH) {
            profile.trustedHostKey = servers.hostKey(server).line;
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

// Modification times to the second, by relative path, of every file below `root`.
std::map<std::string, std::int64_t> modificationSeconds(const fs::path& root) {
    std::map<std::string, std::int64_t> seconds;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        struct stat status {};
        if (item.is_regular_file() && ::stat(item.path().c_str(), &status) == 0) {
            seconds[fs::relative(item.path(), root).string()] = status.st_mtim.tv_sec;
        }
    }
    return seconds;
}

void setModificationSeconds(const fs::path& path, std::int64_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
        throw std::runtime_error("cannot date " + path.string());
    }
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
    // Dates far from the download's own: 2001-09-09 and 2035-06-01.
    setModificationSeconds(scratch / "tree" / "hello.txt", 1'000'000'000);
    setModificationSeconds(scratch / "tree" / "nested" / "level1" / "pieces.bin", 2'064'441'600);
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
    std::map<std::string, std::int64_t> servedDates = modificationSeconds(scratch / "tree");
    std::map<std::string, std::int64_t> downloadedDates = modificationSeconds(published);
    for (const std::string& name : {nfcName, nfdName}) {
        servedDates.erase(name);
    }
    for (const std::string& name : {nfcName, nfdName, numbered, unicode::nfd(numbered)}) {
        downloadedDates.erase(name);
    }
    EXPECT_EQ(downloadedDates, servedDates) << "every file with its date to the second";
}

// A folder of names that are easy to get wrong: spaces (also a trailing one), a leading dash, "#" and "%",
// the NFC form of an accented name, Japanese, and a name of 233 bytes. Browsing lists each as it is.
TEST_P(DownloadServerTests, AFolderOfOddNamesListsEveryNameAsItIs) {
    const ServedScratchFolder scratch("browse");
    const std::set<std::string> names{"two  spaces.txt",
                                      "trailing space.txt ",
                                      "-leading dash.txt",
                                      "#hash and 100%.txt",
                                      unicode::nfc("r\u00e9sum\u00e9.txt"),
                                      "\u65e5\u672c\u8a9e\u306e\u30d5\u30a1\u30a4\u30eb.txt",
                                      std::string(229, 'n') + ".txt"};
    for (const std::string& name : names) {
        scratch.writeFile(name, name);
    }
    const std::shared_ptr<RemoteSession> session = connection.connect(connection.profile, {});
    const RemoteFolderListing listing = session->listFolder(scratch.remotePath(GetParam()));
    std::set<std::string> listed;
    for (const RemoteEntry& entry : listing.entries) {
        listed.insert(entry.name);
        EXPECT_EQ(entry.byteCount, entry.name.size()) << entry.name;
    }
    EXPECT_EQ(listed, names);
    EXPECT_EQ(listing.unreadableCount, 0);
    session->close();
}

// A profile that trusts nothing yet: the server's certificate or host key is what the user is asked about.
TEST_P(DownloadServerTests, TheServersIdentityIsShownForApproval) {
    ConnectionProfile untrusted = connection.profile;
    untrusted.trustedHostKey.reset();
    untrusted.tlsCertificateApprovals.clear();
    try {
        connection.connect(untrusted, {});
        ADD_FAILURE() << "connected without approving the server";
    } catch (const RemoteError& error) {
        if (isSFTPServer(GetParam())) {
            ASSERT_EQ(error.errorCase(), RemoteError::Case::hostKeyApproval);
            const SSHHostKey key = servers.hostKey(GetParam());
            EXPECT_EQ(error.hostKeyApprovalPayload()->key, key.line);
            EXPECT_EQ(error.hostKeyApprovalPayload()->fingerprint, key.fingerprint);
        } else {
            ASSERT_EQ(error.errorCase(), RemoteError::Case::tlsCertificateApproval);
            EXPECT_EQ(error.certificate()->der(), servers.certificateDER(GetParam()));
        }
    }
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
        std::int64_t missing = 0;
    };

    // SFTP names are bytes: a name that is not UTF-8 cannot be read as a name, every other one is fetched.
    // FTP listings are lines of text, so a line break cuts a name in two, and libcurl puts no control
    // character into a request. The MLSD server writes "?" for the bytes of a name that are not UTF-8: it
    // lists such an item under a name by which it then cannot find it.
    Expected expected() const {
        Expected ordinary{{{"plain.txt", "plain\n"}, {"docs/inside.txt", "inside\n"}}, 0, 0};
        if (GetParam() == TestServer::ftpsMLSD) {
            ordinary.unreadable = 2;
            ordinary.unrequestable = 2;
            ordinary.missing = 2;
            return ordinary;
        }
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
    EXPECT_EQ(result.missingCount, wanted.missing);
    EXPECT_EQ(result.skippedCount, wanted.unreadable + wanted.unrequestable + wanted.missing)
        << "no link among them";
}

// A folder whose one item cannot be fetched is a folder all the same: the download completes without that
// item, and its note counts it by cause. Each row is a folder "old" beside a file, its one item named so
// that each server does what the row says with it. Browsing into such a folder is the same listing.
TEST_P(DownloadOddNameServerTests, ASubfolderWhoseOnlyItemCannotBeFetchedCostsThatItemAlone) {
    enum class Outcome { fetched, unreadable, missing };
    struct Row {
        const char* description;
        std::string item; // below "old/"
        Outcome sftp, list, mlsd;
    };
    const Row rows[] = {
        {"a Latin-1 name", "caf\xE9.txt", Outcome::unreadable, Outcome::unreadable, Outcome::missing},
        {"a line feed", "new\nline.txt", Outcome::fetched, Outcome::unreadable, Outcome::unreadable},
        {"a carriage return", "carriage\rreturn.txt", Outcome::fetched, Outcome::unreadable,
         Outcome::unreadable},
        {"a folder named in Latin-1", "d\xE9j\xE0/inside.txt", Outcome::unreadable, Outcome::unreadable,
         Outcome::missing},
    };
    const ServedScratchFolder scratch("old-folders");
    for (std::size_t n = 0; n < std::size(rows); ++n) {
        const Row& row = rows[n];
        SCOPED_TRACE(row.description);
        const std::string folder = "f" + std::to_string(n);
        scratch.writeFile(folder + "/plain.txt", "plain\n");
        scratch.writeFile(folder + "/old/" + row.item, "odd\n");
        const Outcome outcome = GetParam() == TestServer::sshd       ? row.sftp
                                : GetParam() == TestServer::ftpsMLSD ? row.mlsd
                                                                     : row.list;

        const DownloadResult result = run(scratchJob(scratch, folder, folder, RemoteEntryKind::directory));

        const Snapshot downloaded = snapshotOf(destination / folder);
        std::map<std::string, std::string> files{{"plain.txt", "plain\n"}};
        if (outcome == Outcome::fetched) {
            files.insert({"old/" + row.item, "odd\n"});
        }
        EXPECT_EQ(downloaded.files, files);
        EXPECT_TRUE(downloaded.folders.contains("old"));
        EXPECT_EQ(result.unreadableCount, outcome == Outcome::unreadable ? 1 : 0);
        EXPECT_EQ(result.missingCount, outcome == Outcome::missing ? 1 : 0);
        EXPECT_EQ(result.version.byteCount, outcome == Outcome::fetched ? 10u : 6u);
        const std::optional<std::string> note = TransferCoordinator::completionDetail(result);
        switch (outcome) {
        case Outcome::fetched:
            EXPECT_EQ(note, std::nullopt);
            break;
        case Outcome::unreadable:
            EXPECT_EQ(note, "Skipped 1 item whose name could not be read.");
            break;
        case Outcome::missing:
            EXPECT_EQ(note, "Skipped 1 item that the server listed but then could not find.");
            break;
        }
    }
}

// Items removed on the server after the folder was listed: a file costs itself alone, however it was listed
// and whenever its copy asks for it; the whole folder gone is the download's failure, never a completion.
TEST_P(DownloadOddNameServerTests, AnItemGoneAfterTheListingCostsItselfAloneUnlessTheFolderWent) {
    const ServedScratchFolder scratch("gone");
    for (const std::string folder : {"some", "all"}) {
        scratch.writeFile(folder + "/a.txt", "a\n");
        scratch.writeFile(folder + "/b.txt", "bb\n");
        scratch.writeFile(folder + "/docs/c.txt", "ccc\n");
    }
    // Once every folder is listed and every file has its version, before any is copied.
    const auto onceListed = [](std::function<void()> remove) {
        return [remove, removed = false](const DownloadProgress& progress) mutable {
            if (!removed && progress.phase == "Preparing download" && !progress.temporaryURL) {
                remove();
                removed = true;
            }
        };
    };

    const DownloadResult result = run(scratchJob(scratch, "some", "some", RemoteEntryKind::directory),
                                      onceListed([&] { fs::remove(scratch / "some" / "b.txt"); }));
    EXPECT_EQ(snapshotOf(destination / "some").files,
              (std::map<std::string, std::string>{{"a.txt", "a\n"}, {"docs/c.txt", "ccc\n"}}));
    EXPECT_EQ(result.missingCount, 1);
    EXPECT_EQ(result.version.byteCount, 6u) << "the total of what was copied";
    EXPECT_EQ(TransferCoordinator::completionDetail(result),
              "Skipped 1 item that the server listed but then could not find.");

    // The attempt after the one that found the files gone, with nothing left to fetch, says the same.
    const TransferJob all = scratchJob(scratch, "all", "all", RemoteEntryKind::directory);
    for (const int attempt : {1, 2}) {
        SCOPED_TRACE(attempt);
        try {
            run(all, onceListed([&] { fs::remove_all(scratch / "all"); }));
            ADD_FAILURE() << "a folder that is gone completed";
        } catch (const RemoteError& error) {
            EXPECT_EQ(error.errorCase(), RemoteError::Case::fileNotFound);
        }
        EXPECT_FALSE(fs::exists(destination / "all")) << "nothing published";
    }
}

// Alone, a file or folder with a control character in its name arrives over SFTP; over FTPS it stops at once,
// saying why, as a failure no retry can mend (a retry would fail the same way for ever and hold back the
// connection's other downloads), and leaves nothing in the download folder: no partial item, no staging
// folder.
TEST_P(DownloadOddNameServerTests, AnItemNamedWithAControlCharacterArrivesOrStopsSayingWhy) {
    const ServedScratchFolder scratch("odd-name");
    writeOddNames(scratch);
    scratch.writeFile("tab\tfolder/inside.txt", "inside\n");
    const TransferJob jobs[] = {
        scratchJob(scratch, "bell\a.txt", "bell\a.txt", RemoteEntryKind::file),
        scratchJob(scratch, "tab\tfolder", "tab\tfolder", RemoteEntryKind::directory),
    };
    for (const TransferJob& odd : jobs) {
        SCOPED_TRACE(odd.remotePath);
        if (GetParam() == TestServer::sshd) {
            run(odd);
            const fs::path arrived = destination / odd.destination.preferredFileName;
            EXPECT_EQ(readFile(odd.kind == RemoteEntryKind::file ? arrived : arrived / "inside.txt"),
                      odd.kind == RemoteEntryKind::file ? "bell\n" : "inside\n");
            continue;
        }
        try {
            run(odd);
            ADD_FAILURE() << "downloaded";
        } catch (const RemoteError& error) {
            EXPECT_EQ(error.errorCase(), RemoteError::Case::unrequestableName);
            const TransferFailure failure =
                TransferCoordinator::classifyFailure(std::make_exception_ptr(error));
            EXPECT_EQ(failure, TransferFailure::needsAttention(TransferIssue::unrequestableName));
            EXPECT_TRUE(TransferState::needsAttention(*failure.issue()).isBeyondRetry());
        }
        EXPECT_TRUE(fs::is_empty(destination)) << "nothing made for it";
    }
    EXPECT_EQ(run(scratchJob(scratch, "plain.txt", "plain.txt", RemoteEntryKind::file)).version.byteCount, 6u)
        << "the connection serves the next download";
}

// Queued as the application queues it, each job's partial item and staging folder are made at once, before
// anything asks the server. Over FTPS a file or folder named with a control character then stops as above,
// and what was made for it goes as it stops: the download folder keeps nothing of it. Over SFTP both arrive.
TEST_P(DownloadOddNameServerTests, AControlCharacterNameQueuedLeavesNothingWhereItCannotArrive) {
    const ServedScratchFolder scratch("odd-queued");
    writeOddNames(scratch);
    scratch.writeFile("tab\tfolder/inside.txt", "inside\n");
    TransferEngineSettings engineSettings;
    engineSettings.store = std::make_shared<InMemoryTransferQueueStore>();
    engineSettings.connect = connection.connect;
    engineSettings.checkpointInterval = std::chrono::nanoseconds(0);
    const auto log = LogRecorder::make();
    engineSettings.systemLog = log;
    const TransferEngine engine = TransferEngine::assemble(std::move(engineSettings));
    const ConnectionInstance instance(UUID::random(), connection.profile, 2);
    engine.queue->addInstance(instance);
    engine.coordinator->start(false);
    std::vector<TransferJob> odd{
        scratchJob(scratch, "bell\a.txt", "bell\a.txt", RemoteEntryKind::file),
        scratchJob(scratch, "tab\tfolder", "tab\tfolder", RemoteEntryKind::directory),
    };
    for (TransferJob& job : odd) {
        job.connectionInstanceID = instance.id;
    }

    const std::vector<UUID> ids = engine.coordinator->enqueue(odd);
    const std::optional<FinishedTransfers> finished =
        engine.coordinator->finished().take(std::chrono::seconds(120));
    ASSERT_TRUE(finished) << "the jobs never finished";
    for (const UUID& id : ids) {
        const std::optional<TransferJob> rested = engine.queue->job(id);
        ASSERT_TRUE(rested);
        SCOPED_TRACE(rested->remotePath);
        if (GetParam() == TestServer::sshd) {
            EXPECT_TRUE(rested->state.is(TransferState::Case::completed));
            continue;
        }
        EXPECT_EQ(rested->state, TransferState::needsAttention(TransferIssue::unrequestableName));
    }
    engine.coordinator->shutdown();
    if (GetParam() == TestServer::sshd) {
        EXPECT_EQ(readFile(destination / "bell\a.txt"), "bell\n");
        EXPECT_EQ(readFile(destination / "tab\tfolder" / "inside.txt"), "inside\n");
        return;
    }
    std::string left;
    for (const auto& item : fs::recursive_directory_iterator(destination)) {
        left += " " + fs::relative(item.path(), destination).string();
    }
    std::string errors;
    for (const LogRecorder::Record& record : log->records()) {
        if (record.level == LogLevel::error || record.level == LogLevel::notice) {
            errors += "\n  " + record.message;
        }
    }
    EXPECT_EQ(left, "") << "made for the jobs and left in the download folder; what the log says:" << errors;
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
