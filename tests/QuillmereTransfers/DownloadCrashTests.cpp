/*
 * Ends a download in a child process at a chosen staging step, then runs the same job again in the
 * test process and checks the finished result. The two runs share the destination on disk but no
 * memory, so the second run has to continue from what the first left there. Each run builds its
 * own server with the same tree. The destination already holds items under the wanted names, so
 * every test also checks that these stay as they were and that the download lands under a numbered
 * name.
 */
#include "DownloadTestSupport.h"
#include "QuillmereTransfers/DownloadWorker.h"
#include "support/FakeRemoteSession.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace quillmere::testing;

// Differs from the child's other results: 0 for a run that finished, 2 for an exception and -1 for
// an end by signal.
constexpr int crashedCode = 77;
constexpr std::uint64_t MiB = 1'048'576;

struct CrashPoint {
    StagingStep step;
    int occurrence; // the n-th time the step is reached
    const char* name;
};

// Used for file jobs and folder jobs alike. The names become the last part of the test names, so
// they must be unique and hold only letters, digits or underscores.
const CrashPoint crashPoints[] = {
    {StagingStep::itemsCreated, 1, "payloadCreated"},
    {StagingStep::temporaryNameSaved, 1, "temporaryNameSaved"},
    {StagingStep::payloadMoved, 1, "payloadMoved"},
    {StagingStep::progressSaved, 1, "firstChunk"},
    {StagingStep::progressSaved, 2, "secondChunk"},
    {StagingStep::publicationPlanned, 1, "publicationPlanned"},
    {StagingStep::publicationMoved, 1, "publicationMoved"},
    {StagingStep::published, 1, "published"},
};

// Steps only a folder job takes: its items are created level by level once the folders are listed.
const CrashPoint folderCrashPoints[] = {
    {StagingStep::itemsCreated, 2, "firstLevelCreated"},
    {StagingStep::itemsCreated, 3, "secondLevelCreated"},
};

// The served tree of every run: a file of three chunks, or a folder holding one and a few small files.
void serveSource(FakeRemoteServer& server) {
    // The tests rebuild the expected bytes with the same patternBytes calls, so sizes and
    // arguments must change in both places.
    server.addFile("/srv/big.bin", patternBytes(5 * MiB));
    server.addFile("/srv/tree/big.bin", patternBytes(5 * MiB, 9));
    server.addFile("/srv/tree/sub/small.txt", bytesOf("small"));
    server.addFile("/srv/tree/sub/empty", Bytes{});
}

// Runs `job` in a child process that ends itself at the crash point, the way a power cut or a kill would
// end it: no destructor, no flush, no clean-up. Returns the child's exit code.
int crashChild(const TransferJob& job, const CrashPoint& point) {
    // The child works on a copy of this process's memory; the parent sees its exit code and its
    // changes on disk.
    const pid_t child = ::fork();
    // The alarm ends a hanging child by signal after 30 seconds, so the parent's waitpid cannot
    // block for good.
    if (child == 0) {
        ::alarm(30);
        // Made after the fork because a fork carries over only the calling thread; a thread
        // started earlier would be missing in the child.
        auto server = std::make_shared<FakeRemoteServer>();
        serveSource(*server);
        int reached = 0;
        DownloadWorkerSettings settings;
        // The secondChunk point needs two progress saves in a run that may last only moments, so
        // no time may have to pass between checkpoints.
        settings.checkpointInterval = std::chrono::nanoseconds(0);
        settings.observer = [&](StagingStep step) {
            // The count rises only when the step matches. For {progressSaved, 2} the first save
            // makes it 1 and the run goes on; the second makes it 2 and the process ends.
            if (step == point.step && ++reached == point.occurrence) {
                ::_exit(crashedCode);
            }
        };
        // No exception may leave this block: it would unwind into the child's copy of the test
        // runner, which would carry on with the tests there.
        try {
            DownloadWorker(server->connector(), settings)
                .run(job, ConnectionProfile(), [](const DownloadProgress&) {});
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit status has a meaning only after a normal exit. An end by signal, such as the
    // alarm's, becomes -1, which matches no expected code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every regular file below `root`, by relative path, with its contents.
std::map<std::string, std::string> contentsBelow(const fs::path& root) {
    std::map<std::string, std::string> files;
    // Throws if the root does not exist, so a missing folder is not mistaken for an empty one.
    // Empty subfolders leave no trace in the result.
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (item.is_regular_file()) {
            files[fs::relative(item.path(), root).string()] = readFile(item.path());
        }
    }
    return files;
}

class DownloadCrashTests : public ::testing::TestWithParam<CrashPoint> {
protected:
    // Must stay declared before the destination, whose initializer reads it.
    TemporaryDirectory directory;
    fs::path destination = directory / "Downloads";

    void SetUp() override {
        fs::create_directory(destination);
        // Items that already hold the names a download would like to take.
        writeFileAtomically(destination / "big.bin", "existing");
        writeFileAtomically(destination / "big.bin.partial", "existing partial");
        fs::create_directories(destination / "tree" / "sub");
        writeFileAtomically(destination / "tree" / "sub" / "small.txt", "existing small");
        // Left empty so that anything staged inside it by mistake shows up in
        // expectUntouchedOriginals.
        fs::create_directory(destination / "tree.partial");
    }

    // The whole map is compared, so a file added to the existing tree fails the check just as a
    // changed one does.
    void expectUntouchedOriginals() {
        EXPECT_EQ(fileText(destination / "big.bin"), "existing");
        EXPECT_EQ(fileText(destination / "big.bin.partial"), "existing partial");
        EXPECT_EQ(contentsBelow(destination / "tree"),
                  (std::map<std::string, std::string>{{"sub/small.txt", "existing small"}}));
        EXPECT_TRUE(fs::is_empty(destination / "tree.partial"));
    }

    void expectFolderResumesAfterCrash(const CrashPoint& point);

    // Runs without an observer, so nothing stops it early. An exception from the worker reaches
    // the test and fails it.
    DownloadResult resume(const TransferJob& job) {
        auto server = std::make_shared<FakeRemoteServer>();
        serveSource(*server);
        return DownloadWorker(server->connector()).run(job, ConnectionProfile(), [](const DownloadProgress&) {
        });
    }
};

TEST_P(DownloadCrashTests, AFileJobResumesAfterACrashAtEveryStep) {
    const TransferJob job = downloadJob(destination, "/srv/big.bin", "big.bin", RemoteEntryKind::file,
                                        RemoteFileVersion{5 * MiB, Date{700000000}});
    // Stops the test here, since a resume would prove nothing about a step the child never
    // reached.
    ASSERT_EQ(crashChild(job, GetParam()), crashedCode) << "the child did not reach " << GetParam().name;

    const DownloadResult result = resume(job);

    // Holds for a crash after publication too: the second run must report the item already
    // published, not add another under the next number.
    EXPECT_EQ(result.destination.absoluteString(),
              URL::fileURL((destination / "big (2).bin").string()).absoluteString());
    EXPECT_EQ(bytesOf(fileText(destination / "big (2).bin")), patternBytes(5 * MiB));
    expectUntouchedOriginals();
    const std::vector<std::string> names = namesIn(destination);
    // The two are big.bin.partial and tree.partial from SetUp; a third would be a staging item
    // left behind by the crash.
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& name) { return name.ends_with(".partial"); }),
              2)
        << "nothing but the two existing partial items";
}

// A suite of its own, so that the folder-only crash points are not also run against the file job,
// which does not take those steps.
class DownloadFolderCrashTests : public DownloadCrashTests {};

TEST_P(DownloadCrashTests, AFolderJobResumesAfterACrashAtEveryStep) {
    expectFolderResumesAfterCrash(GetParam());
}

TEST_P(DownloadFolderCrashTests, AFolderJobResumesAfterACrashAtEveryStep) {
    expectFolderResumesAfterCrash(GetParam());
}

void DownloadCrashTests::expectFolderResumesAfterCrash(const CrashPoint& point) {
    const TransferJob job = downloadJob(destination, "/srv/tree", "tree", RemoteEntryKind::directory);
    ASSERT_EQ(crashChild(job, point), crashedCode) << "the child did not reach " << point.name;

    const DownloadResult result = resume(job);

    EXPECT_EQ(result.destination.absoluteString(),
              URL::fileURL((destination / "tree (2)").string()).absoluteString());
    const auto published = contentsBelow(destination / "tree (2)");
    // Checked first because at() throws for a missing path.
    ASSERT_EQ(published.size(), 3u);
    EXPECT_EQ(bytesOf(published.at("big.bin")), patternBytes(5 * MiB, 9));
    EXPECT_EQ(published.at("sub/small.txt"), "small");
    EXPECT_EQ(published.at("sub/empty"), "");
    expectUntouchedOriginals();
}

// Eight crash points for two tests give sixteen runs; the folder-only suite below adds two more.
INSTANTIATE_TEST_SUITE_P(Steps, DownloadCrashTests, ::testing::ValuesIn(crashPoints),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Steps, DownloadFolderCrashTests, ::testing::ValuesIn(folderCrashPoints),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace quillmere
