#include "DownloadEngine.h"
#include "PowerLossChecks.h"
#include "QuillmereTransfers/Download/InterruptedDownloadSupport.h"
#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "support/PowerLossFileSystem.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <set>
#include <thread>
#include <unistd.h>

// A start after a quit reads the bytes the download kept beside the transfer of the rest, whose bytes go to
// a rest file of no name until the check passes, and are then joined to the kept file. The power may go
// before any sync of that start: the next start must end with the download there once and byte-identical;
// where another hand rewrote part of the kept bytes while the download waited, the changed file must end
// exactly as it was left, with nothing of the download's in it, and the download completes beside it.
namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;
using namespace interrupted;
using namespace powercuts;

enum class Kept { asWritten, rewritten };

struct CheckCase {
    Kept kept;
    bool identities; // the file system gives birth times and inode generations
};

std::string caseName(const CheckCase& each) {
    return std::string(each.kept == Kept::asWritten ? "KeptAsWritten" : "KeptRewritten") +
           (each.identities ? "" : "_NoBirthTimeNorGeneration");
}

void PrintTo(const CheckCase& each, std::ostream* out) {
    *out << caseName(each);
}

constexpr std::uint64_t keptLength = 2 * MiB; // a chunk: one whole block of the kept bytes' digest

class PowerLossDuringTheCheck : public ::testing::TestWithParam<CheckCase> {
protected:
    void SetUp() override {
        FileSystemAnswers answers;
        answers.birthTime = GetParam().identities;
        answers.generation = GetParam().identities;
        answers.unrecordedSyncs = false;
        setFileSystemAnswers(answers);
    }
    void TearDown() override { setFileSystemAnswers({}); }

    // One run in a fresh folder: a first start paused after the first chunk; the kept file rewritten where
    // the case says (else its change time moved, so that nothing spares the reading); the next start,
    // resumed, in a child until the power goes before sync `cutAtSync` (0: at its end); then the start
    // after the power loss, and the checks. Returns how many syncs the child counted.
    std::uint64_t runAndCheck(std::uint64_t cutAtSync) {
        const TemporaryDirectory directory;
        const fs::path root = fs::canonical(directory.path());
        const fs::path destination = root / "Downloads";
        const fs::path data = root / "Data";
        fs::create_directory(destination);
        fs::create_directory(data);
        const ConnectionInstance instance = makeInstance(1);
        const TransferJob job = TransferJob::make(
            instance.id, "/srv/big.bin", DownloadDestination{folderURL(destination), std::nullopt, "big.bin"},
            servedFileVersion(), RemoteEntryKind::file);
        const fs::path partial = destination / "big.bin.partial";
        pauseAfterFirstChunk(data, instance, job);
        if (::testing::Test::HasFatalFailure()) {
            return 0;
        }
        std::string left = fileText(partial);
        if (GetParam().kept == Kept::rewritten) {
            left.replace(MiB, 4096, std::string(4096, 'E'));
            std::fstream out(partial, std::ios::binary | std::ios::in | std::ios::out);
            out.seekp(static_cast<std::streamoff>(MiB));
            out.write(left.data() + MiB, 4096);
        } else {
            fs::permissions(partial, fs::status(partial).permissions());
        }

        const fs::path counted = root / "syncs";
        const int ending =
            runInChild([&] { resumeUntilCut(cutAtSync, root, destination, data, job, counted); });
        std::uint64_t syncs = 0;
        std::ifstream(counted) >> syncs;
        SCOPED_TRACE(cutAtSync != 0 ? "the power went before sync " + std::to_string(cutAtSync)
                                    : std::string("the power went at the end"));
        EXPECT_EQ(ending, cutCode) << childEnding(ending);
        if (ending != cutCode) {
            return syncs;
        }

        std::optional<TransferJob> rested;
        {
            DownloadEngine engine(data, serveSource);
            rested = engine.runToRest(job.id);
            if (rested && !rested->state.is(TransferState::Case::completed)) {
                engine.coordinator().resume(job.id);
                rested = engine.runToRest(job.id);
            }
            EXPECT_TRUE(engine.sweep()) << "an attempt is still running";
        }
        if (!rested) {
            ADD_FAILURE() << "the job is gone" << describeFolder(destination);
            return syncs;
        }
        EXPECT_TRUE(rested->state.is(TransferState::Case::completed))
            << TransferState::caseName(rested->state.stateCase()) << ": "
            << rested->statusDetail.value_or("no detail") << describeFolder(destination);
        std::set<std::string> expected{"big.bin"};
        if (GetParam().kept == Kept::rewritten) {
            expected.insert("big.bin.partial");
            EXPECT_EQ(fileText(partial), left) << "the rewritten file is not as it was left";
        }
        std::set<std::string> names;
        for (const auto& item : fs::directory_iterator(destination)) {
            const std::string name = item.path().filename().string();
            // Where nothing proves a partial item the engine's own, it stays where it is and the download
            // goes on beside it under a free temporary name: such items may remain, and only they.
            const bool unprovenPartial = !GetParam().identities && name != "big.bin.partial" &&
                                         name.starts_with("big.bin") && name.ends_with(".partial");
            if (!unprovenPartial) {
                names.insert(name);
            }
        }
        EXPECT_EQ(names, expected) << describeFolder(destination);
        if (names.contains("big.bin")) {
            expectPublishedFile(destination / "big.bin");
        }
        return syncs;
    }

    // A start paused once its first chunk is durable, its third held back: it keeps one or two chunks.
    void pauseAfterFirstChunk(const fs::path& data, const ConnectionInstance& instance,
                              const TransferJob& job) {
        std::shared_ptr<FakeGate> gate;
        DownloadEngine engine(data, [&](FakeRemoteServer& server) {
            serveSource(server);
            gate = server.blockRead("/srv/big.bin", 2 * keptLength);
        });
        engine.queue().addInstance(instance);
        engine.queue().enqueue({job});
        engine.coordinator().tick();
        const fs::path staging = pathOf(DownloadWorkArea::stagingFolder(job.id, job.destination.directory));
        const auto kept = [&]() -> std::uint64_t {
            try {
                const std::optional<DownloadManifest> record = newestRecord(staging);
                return record ? record->entries.front().durableBytes : 0;
            } catch (const std::exception&) {
                return 0; // not made yet
            }
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (kept() < keptLength && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        engine.coordinator().pause(job.id);
        ASSERT_TRUE(engine.pass());
        const std::optional<TransferJob> paused = engine.queue().job(job.id);
        ASSERT_TRUE(paused && paused->state.is(TransferState::Case::paused));
        ASSERT_GE(kept(), keptLength);
    }

    // In the child: a new start of the engine resumes the job, the power going before sync `cutAtSync` or
    // at the end; writes how many syncs it counted to `counted` and ends the process.
    [[noreturn]] static void resumeUntilCut(std::uint64_t cutAtSync, const fs::path& root,
                                            const fs::path& destination, const fs::path& data,
                                            const TransferJob& job, const fs::path& counted) {
        try {
            PowerLossFileSystem files({destination, data}, root / "morgue");
            std::atomic<std::uint64_t> syncs = 0;
            const auto cut = [&] {
                std::ofstream(counted) << syncs.load() << "\n";
                files.cut(cutCode);
            };
            files.onOperation([&](const FileOperation& operation) {
                if (operation.kind != FileOperation::Kind::sync &&
                    operation.kind != FileOperation::Kind::syncFileSystem) {
                    return;
                }
                if (++syncs == cutAtSync) {
                    cut();
                }
            });
            DownloadEngine engine(data, serveSource);
            engine.coordinator().resume(job.id);
            engine.runToRest(job.id);
            cut();
        } catch (const std::exception& error) {
            std::cerr << "the engine failed before the power loss: " << error.what() << "\n";
            ::_exit(failedCode);
        }
    }
};

TEST_P(PowerLossDuringTheCheck, EveryStateEndsWithTheDownloadThereOnceAndTheChangedFileAsItWasLeft) {
    const std::uint64_t syncs = runAndCheck(0);
    ASSERT_GT(syncs, 0u);
    for (std::uint64_t sync = 1; sync <= syncs; ++sync) {
        runAndCheck(sync);
    }
    RecordProperty("syncs", std::to_string(syncs));
}

INSTANTIATE_TEST_SUITE_P(Checks, PowerLossDuringTheCheck,
                         ::testing::Values(CheckCase{Kept::asWritten, true}, CheckCase{Kept::rewritten, true},
                                           CheckCase{Kept::asWritten, false},
                                           CheckCase{Kept::rewritten, false}),
                         [](const auto& info) { return caseName(info.param); });

} // namespace
} // namespace quillmere::testing
