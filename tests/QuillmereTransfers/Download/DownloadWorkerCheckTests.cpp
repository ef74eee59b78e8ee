#include "DownloadWorkerTestSupport.h"
#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/RemoteError.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <thread>
#include <unistd.h>

namespace quillmere::testing {
namespace {

constexpr std::uint64_t fileLength = 9 * MiB;
constexpr std::uint64_t keptLength = 6 * MiB; // three whole blocks of the kept bytes' digest

// Whether `condition` holds within a few seconds; it is asked again and again meanwhile.
template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A download of 9 MiB cut by a failed read at 6.5 MiB keeps 6 MiB. Its file's change time is moved
// afterwards (a mode set again), so that the size and change time its let-go recorded spare no reading on a
// disk whose change times would: the next start reads the kept bytes, and the test may hold that reading
// where it reads its first block.
class KeptBytesReading : public DownloadWorkerTests {
protected:
    void SetUp() override {
        DownloadWorkerTests::SetUp();
        server->setSupportsConcurrentReads(false);
        server->failRead("/srv/a.bin", keptLength + MiB / 2, RemoteError::timedOut());
        EXPECT_THROW(run(job), RemoteError);
        EXPECT_EQ(manifestOf(job).entries.front().durableBytes, keptLength);
        fs::permissions(partial(), fs::status(partial()).permissions());
        before = progress.reports().size();
        settings.keptBytesRead = [this](std::uint64_t) {
            if (!firstBlockRead.exchange(true) && atFirstBlock) {
                atFirstBlock();
            }
        };
    }

    // The job of the served file, once the server holds it.
    TransferJob servedJob() {
        server->addFile("/srv/a.bin", contents);
        return fileJob("/srv/a.bin", "a.bin");
    }
    fs::path partial() const { return destination / "a.bin.partial"; }
    // The reports of the attempts since SetUp that say how far the reading got.
    std::vector<DownloadCheck> checks() const {
        std::vector<DownloadCheck> found;
        const std::vector<DownloadProgress> reports = progress.reports();
        for (std::size_t index = before; index < reports.size(); ++index) {
            if (reports[index].checking) {
                found.push_back(*reports[index].checking);
            }
        }
        return found;
    }
    // Whether the server was asked for the file's last byte.
    bool restRequested() const {
        const std::vector<FakeReadRecord> reads = server->reads();
        return std::any_of(reads.begin(), reads.end(), [](const FakeReadRecord& read) {
            return read.offset + read.length >= fileLength;
        });
    }
    // Whether this process still holds an open of the partial file.
    bool holdsPartial() const {
        const fs::path held = fs::canonical(partial());
        for (const auto& link : fs::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            if (fs::read_symlink(link.path(), error) == held) {
                return true;
            }
        }
        return false;
    }
    void expectKeptAsBefore(const Bytes& kept) {
        EXPECT_EQ(bytesOf(fileText(partial())), kept);
        EXPECT_EQ(manifestOf(job).entries.front().durableBytes, keptLength);
    }

    const Bytes contents = patternBytes(fileLength, 7);
    const TransferJob job = servedJob();
    std::size_t before = 0;
    std::atomic<bool> firstBlockRead = false;
    // Runs on the reading's thread once it has read its first block, before it goes on.
    std::function<void()> atFirstBlock;
};

// The next start fetches the rest while the kept bytes are read: held at its first block, the reading sees
// the server asked for the file's last byte. Its reports say how far the reading got meanwhile, and the
// last ones, once it is done, nothing of it; the download completes as it would.
TEST_F(KeptBytesReading, TheRestIsFetchedWhileTheKeptBytesAreReadAndTheReportsSayHowFarItGot) {
    bool fetchedMeanwhile = false;
    atFirstBlock = [&] {
        fetchedMeanwhile = eventually([&] { return restRequested(); });
    };
    run(job);
    EXPECT_TRUE(fetchedMeanwhile);
    const std::vector<DownloadCheck> seen = checks();
    ASSERT_FALSE(seen.empty());
    for (std::size_t index = 1; index < seen.size(); ++index) {
        EXPECT_GE(seen[index].checked, seen[index - 1].checked) << "never backwards";
    }
    EXPECT_EQ(seen.front().total, keptLength);
    EXPECT_FALSE(progress.reports().back().checking);
    EXPECT_EQ(bytesOf(fileText(destination / "a.bin")), contents);
}

// While the reading is held, the copy fetches all the rest and nothing of it goes into the kept file, which
// shows what it showed, and nothing is published; once the reading goes on, the download completes.
TEST_F(KeptBytesReading, NothingIsWrittenIntoTheKeptFileOrPublishedBeforeTheCheckPasses) {
    const Bytes kept = bytesOf(fileText(partial()));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    atFirstBlock = [released] {
        released.wait();
    };
    std::future<DownloadResult> attempt = start(job, {});
    EXPECT_TRUE(eventually([&] { return restRequested(); }));
    EXPECT_TRUE(eventually([&] { return firstBlockRead.load(); }));

    EXPECT_FALSE(fs::exists(destination / "a.bin"));
    expectKeptAsBefore(kept);
    release.set_value(); // on every way out, so that the attempt ends
    attempt.get();
    EXPECT_EQ(bytesOf(fileText(destination / "a.bin")), contents);
}

// A pause (the attempt's stop) while the kept bytes are read ends the reading at once: the attempt ends,
// the partial file is no longer open, and every durable byte stays, recorded as it was. The resume goes on
// from them.
TEST_F(KeptBytesReading, APauseWhileTheKeptBytesAreReadStopsTheReadingAndClosesTheFile) {
    const Bytes kept = bytesOf(fileText(partial()));
    std::stop_source pause;
    atFirstBlock = [&] {
        pause.request_stop();
    };
    EXPECT_THROW(run(job, pause.get_token()), CancellationError);

    EXPECT_TRUE(firstBlockRead.load());
    EXPECT_FALSE(holdsPartial());
    expectKeptAsBefore(kept);
    run(job);
    EXPECT_EQ(bytesOf(fileText(destination / "a.bin")), contents) << "the resume goes on from what was kept";
}

// 4 KiB rewritten inside the kept part while the download waited: the check fails, the partial file ends
// exactly as the user left it (its bytes and its time), and the download starts over beside it and
// completes, saying why.
TEST_F(KeptBytesReading, AChangedKeptPartIsLeftAsTheUserLeftItAndTheDownloadGoesOnBesideIt) {
    std::string edited = fileText(partial());
    edited.replace(MiB, 4096, std::string(4096, 'E'));
    {
        std::ofstream out(partial(), std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(MiB));
        out.write(edited.data() + MiB, 4096);
    }
    const fs::file_time_type time = fs::last_write_time(partial());

    const DownloadResult result = run(job);
    EXPECT_EQ(result.destination.lastPathComponent(), "a.bin");
    EXPECT_EQ(bytesOf(fileText(destination / "a.bin")), contents);
    EXPECT_EQ(fileText(partial()), edited);
    EXPECT_EQ(fs::last_write_time(partial()), time);
    const std::vector<DownloadProgress> reports = progress.reports();
    EXPECT_TRUE(std::any_of(reports.begin() + static_cast<std::ptrdiff_t>(before), reports.end(),
                            [](const DownloadProgress& report) {
                                return report.startedBeside == "a.bin.partial" && report.startedBesideChanged;
                            }));
}

// A paused folder whose finished file was rewritten in part while the download waited: the check of its
// kept bytes fails, that file alone stays exactly as it was left, and its entry is fetched anew beside it;
// the folder completes, and the result names the item saved beside the changed one.
TEST_F(DownloadWorkerTests, AFinishedFileOfAFolderRewrittenWhileItWaitedIsLeftAsItIsAndFetchedBesideIt) {
    const Bytes a = patternBytes(4 * MiB + 1000, 3);
    const Bytes b = patternBytes(fileLength, 5);
    server->addFile("/srv/tree/a.bin", a);
    server->addFile("/srv/tree/b.bin", b);
    server->setSupportsConcurrentReads(false);
    server->failRead("/srv/tree/b.bin", keptLength + MiB / 2, RemoteError::timedOut());
    const TransferJob job = folderJob("/srv/tree", "tree");
    EXPECT_THROW(run(job), RemoteError);
    const fs::path changed = destination / "tree.partial" / "a.bin";
    ASSERT_EQ(bytesOf(fileText(changed)), a);
    std::string edited = fileText(changed);
    edited.replace(MiB, 4096, std::string(4096, 'E'));
    {
        std::fstream out(changed, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(MiB));
        out.write(edited.data() + MiB, 4096);
    }

    const DownloadResult result = run(job);
    EXPECT_EQ(result.besideChanged, (std::vector<DownloadResult::Renamed>{{"/srv/tree/a.bin", "a (2).bin"}}));
    const fs::path published = result.destination.path();
    EXPECT_EQ(bytesOf(fileText(published / "a (2).bin")), a);
    EXPECT_EQ(bytesOf(fileText(published / "b.bin")), b);
    std::vector<fs::path> asLeft;
    for (const auto& item : fs::recursive_directory_iterator(destination)) {
        if (item.is_regular_file() && fileText(item.path()) == edited) {
            asLeft.push_back(item.path());
        }
    }
    ASSERT_EQ(asLeft.size(), 1u) << "the changed file, as it was left";
    EXPECT_EQ(asLeft.front().filename(), "a.bin");
}

} // namespace
} // namespace quillmere::testing
