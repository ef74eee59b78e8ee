#include "DownloadEngine.h"
#include "PowerLossChecks.h"
#include "QuillmereTransfers/Disk/WorkArea/PreparationTurns.h"
#include "QuillmereTransfers/Download/InterruptedDownloadSupport.h"
#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "support/PowerLossFileSystem.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

// A job's staging folder where a preparation left it: a placeholder announced and never made, and two
// preparations of one job at once.
namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;
using namespace interrupted;
using namespace powercuts;

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) {
        names.insert(item.path().filename().string());
    }
    return names;
}

// A disk as exFAT and FAT are: no RENAME_NOREPLACE, no links, no birth times nor generations, no modes.
class OnDiskWithoutExclusiveRenames : public ::testing::Test {
protected:
    void SetUp() override {
        FileSystemAnswers answers;
        answers.birthTime = false;
        answers.generation = false;
        answers.renameNoReplace = false;
        answers.links = false;
        answers.modes = false;
        answers.unrecordedSyncs = false;
        setFileSystemAnswers(answers);
    }
    void TearDown() override { setFileSystemAnswers({}); }
};

using PowerLossBeforeThePlaceholder = OnDiskWithoutExclusiveRenames;

// Moved without an exclusive rename, the payload takes its name through a placeholder, announced in the
// manifest before it is made. The power goes just before it is made; the user then saves a file of their own
// at that name. The next start never moves that file (nor renames, removes or writes it): nothing proves it
// the download's, and only an empty item there could have been the placeholder. The download completes
// beside it.
TEST_F(PowerLossBeforeThePlaceholder, TheUsersFileAtTheNameStaysWhereItIsUntouched) {
    struct Case {
        const char* what;
        RemoteEntryKind kind;
        const char* placeholder; // the name the power loss leaves announced and free
        const char* published;   // where the download ends up beside the user's file
    };
    const Case cases[] = {
        {"a file's move to its temporary name", RemoteEntryKind::file, "big.bin.partial", "big.bin"},
        {"a file's publication", RemoteEntryKind::file, "big.bin", "big (2).bin"},
        {"a folder's move to its temporary name", RemoteEntryKind::directory, "tree.partial", "tree"},
        {"a folder's publication", RemoteEntryKind::directory, "tree", "tree (2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryDirectory directory;
        const fs::path root = fs::canonical(directory.path());
        const fs::path destination = root / "Downloads";
        const fs::path data = root / "Data";
        fs::create_directory(destination);
        fs::create_directory(data);
        const ConnectionInstance instance = makeInstance(1);
        const bool file = c.kind == RemoteEntryKind::file;
        const TransferJob job = TransferJob::make(
            instance.id, file ? "/srv/big.bin" : "/srv/tree",
            DownloadDestination{folderURL(destination), std::nullopt, file ? "big.bin" : "tree"},
            file ? std::optional(servedFileVersion()) : std::nullopt, c.kind);
        const fs::path users = destination / c.placeholder;

        const int ending = runInChild([&] {
            PowerLossFileSystem files({destination, data}, root / "morgue");
            files.onOperation([&](const FileOperation& operation) {
                const bool makes = operation.kind == FileOperation::Kind::create ||
                                   operation.kind == FileOperation::Kind::makeFolder;
                if (makes && fs::path(operation.path) == users) {
                    files.cut(cutCode);
                }
            });
            DownloadEngine engine(data, serveSource);
            engine.queue().addInstance(instance);
            engine.queue().enqueue({job});
            engine.runToRest(job.id);
        });
        ASSERT_EQ(ending, cutCode) << childEnding(ending);
        ASSERT_FALSE(fs::exists(fs::symlink_status(users))) << "the placeholder was made";

        const std::string usersText = "the user's own " + std::string(c.placeholder);
        writeFileAtomically(users, usersText);
        const fs::file_time_type savedAt = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
        fs::last_write_time(users, savedAt);
        const ino_t usersInode = inodeOf(users);

        std::mutex mutex;
        std::vector<std::string> touched;
        std::optional<TransferJob> rested;
        {
            PowerLossFileSystem watched({destination, data}, root / "watch");
            // What moves, replaces or removes the item at the name; a create there (an exclusive one, which
            // the name being taken refuses) changes nothing of it.
            watched.onOperation([&](const FileOperation& operation) {
                using Kind = FileOperation::Kind;
                const bool moves = (operation.kind == Kind::rename || operation.kind == Kind::remove) &&
                                   fs::path(operation.path) == users;
                const bool replaces = (operation.kind == Kind::rename || operation.kind == Kind::link) &&
                                      fs::path(operation.target) == users;
                if (moves || replaces) {
                    const std::lock_guard lock(mutex);
                    touched.push_back(operation.path + " -> " + operation.target);
                }
            });
            DownloadEngine engine(data, serveSource);
            rested = engine.runToRest(job.id);
            EXPECT_TRUE(engine.sweep()) << "an attempt is still running";
        }

        EXPECT_EQ(touched, std::vector<std::string>{}) << "the user's file was moved, replaced or removed";
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(users)));
        EXPECT_EQ(fileText(users), usersText);
        EXPECT_EQ(inodeOf(users), usersInode);
        EXPECT_EQ(fs::last_write_time(users), savedAt) << "the user's file shows another time";
        ASSERT_TRUE(rested && rested->state.is(TransferState::Case::completed))
            << (rested ? rested->statusDetail.value_or("no detail") : "gone") << describeFolder(destination);
        EXPECT_EQ(namesIn(destination), (std::set<std::string>{c.placeholder, c.published}))
            << describeFolder(destination);
        if (file) {
            expectPublishedFile(destination / c.published);
        } else {
            expectPublishedFolder(destination / c.published);
        }
    }
}

// The enqueue prepares a new job's staging folder while a pass may already have claimed the job, whose
// attempt prepares it too: the two go one at a time, by the job's turn. Whichever sync the power goes before,
// both return without a failure once it is on, and the next start finds the job's partial item or none, the
// record that names it, and nothing else of the engine's beside them.
TEST(PowerLossTwoPreparations, OfOneJobGoOneAtATimeWhereverThePowerGoes) {
    for (const RemoteEntryKind kind : {RemoteEntryKind::file, RemoteEntryKind::directory}) {
        const bool file = kind == RemoteEntryKind::file;
        SCOPED_TRACE(file ? "a file" : "a folder");
        bool reachedTheEnd = false;
        for (std::uint64_t cutAtSync = 1; !reachedTheEnd; ++cutAtSync) {
            SCOPED_TRACE("power lost before sync " + std::to_string(cutAtSync));
            ASSERT_LT(cutAtSync, 16u) << "two preparations made more syncs than expected";
            TemporaryDirectory directory;
            const fs::path root = fs::canonical(directory.path());
            const fs::path destination = root / "Downloads";
            fs::create_directory(destination);
            const TransferJob job = downloadJob(destination, file ? "/srv/big.bin" : "/srv/tree",
                                                file ? "big.bin" : "tree", kind);
            const std::string partial = file ? "big.bin.partial" : "tree.partial";
            const int ending = runInChild([&] {
                PowerLossFileSystem files({destination}, root / "morgue");
                std::atomic<std::uint64_t> syncs = 0;
                files.onOperation([&](const FileOperation& operation) {
                    if ((operation.kind == FileOperation::Kind::sync ||
                         operation.kind == FileOperation::Kind::syncFileSystem) &&
                        ++syncs == cutAtSync) {
                        files.cut(cutCode);
                    }
                });
                PreparationTurns turns;
                std::atomic<bool> failed = false;
                std::vector<std::thread> preparations;
                for (int each = 0; each < 2; ++each) {
                    preparations.emplace_back([&] {
                        try {
                            const PreparationTurns::Turn turn = turns.take(job.id);
                            DownloadWorkArea::prepare(job, folderURL(destination));
                        } catch (const std::exception& error) {
                            std::cerr << "preparing failed: " << error.what() << "\n";
                            failed = true;
                        }
                    });
                }
                for (std::thread& preparation : preparations) {
                    preparation.join();
                }
                if (failed) {
                    ::_exit(failedCode);
                }
                files.cut(notReachedCode);
            });
            reachedTheEnd = ending == notReachedCode;
            ASSERT_TRUE(reachedTheEnd || ending == cutCode) << childEnding(ending);

            const DownloadWorkArea work = DownloadWorkArea::prepare(job, folderURL(destination));
            EXPECT_FALSE(work.unprovenItem()) << describeFolder(destination);
            EXPECT_EQ(work.manifest().temporaryName, partial);
            const std::string staging =
                DownloadWorkArea::stagingFolder(job.id, folderURL(destination)).lastPathComponent();
            EXPECT_EQ(namesIn(destination), (std::set<std::string>{partial, staging}))
                << describeFolder(destination);
        }
    }
}

} // namespace
} // namespace quillmere::testing
