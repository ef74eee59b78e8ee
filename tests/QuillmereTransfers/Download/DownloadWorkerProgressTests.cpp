#include "DownloadWorkerTestSupport.h"
#include "QuillmereCore/RemoteError.h"
#include "support/FolderNames.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace quillmere::testing {
namespace {

constexpr std::uint64_t piece = 65'536;

// A slow line: the server holds back the file's reads from 1 MiB on, half way through its first 2 MiB chunk,
// so that nothing is durable yet. Every piece that arrived before is reported as received, in order, with
// the file's path as the phase; the durable count stays at 0 until the chunk is flushed. Each report moves
// the clock past the interval between reports, so that each piece is due to be reported.
TEST_F(DownloadWorkerTests, BytesAreReportedAsTheyArriveBeforeTheyAreDurable) {
    const Bytes contents = patternBytes(3 * MiB, 3);
    server->addFile("/srv/movie.mov", contents);
    server->setSupportsConcurrentReads(false);
    const auto gate = server->blockRead("/srv/movie.mov", MiB);
    const TransferJob job = fileJob("/srv/movie.mov", "movie.mov");
    progress.onReport_ = [&](const DownloadProgress&) {
        clock->advance(DownloadCheckpoints::liveInterval * 2);
    };

    std::future<DownloadResult> attempt = start(job, {});
    ASSERT_TRUE(gate->waitForArrivals(1));
    // The last piece before the gate may still be on its way to the file when the gate is reached.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto reachedTheGate = [&] {
        const std::vector<DownloadProgress> reports = progress.reports();
        return std::any_of(reports.begin(), reports.end(),
                           [](const DownloadProgress& report) { return report.receivedBytes == MiB; });
    };
    while (!reachedTheGate() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::uint64_t> received;
    for (const DownloadProgress& report : progress.reports()) {
        if (report.receivedBytes) {
            EXPECT_EQ(report.durableBytes, 0u) << "nothing is durable before the first chunk is flushed";
            EXPECT_EQ(report.phase, "/srv/movie.mov");
            EXPECT_EQ(report.remoteVersion, job.remoteVersion);
            received.push_back(*report.receivedBytes);
        }
    }
    std::vector<std::uint64_t> expected;
    for (std::uint64_t bytes = piece; bytes <= MiB; bytes += piece) {
        expected.push_back(bytes);
    }
    EXPECT_EQ(received, expected) << "every piece as it arrived";

    gate->release();
    attempt.get();
    EXPECT_EQ(bytesOf(fileText(destination / "movie.mov")), contents);
    std::uint64_t lastReceived = 0;
    std::uint64_t lastDurable = 0;
    for (const DownloadProgress& report : progress.reports()) {
        const std::uint64_t shown = report.receivedBytes.value_or(report.durableBytes);
        EXPECT_GE(shown, report.durableBytes);
        EXPECT_GE(report.durableBytes, lastDurable) << "the durable count never goes back";
        if (report.receivedBytes) {
            EXPECT_GE(*report.receivedBytes, lastReceived) << "nor does the count received";
            lastReceived = *report.receivedBytes;
        }
        lastDurable = report.durableBytes;
    }
    EXPECT_EQ(lastDurable, 3 * MiB);
}

// A chunk cut by a failed read leaves the download with what is durable: the next attempt counts the bytes
// it receives on top of that, never from nothing.
TEST_F(DownloadWorkerTests, AResumedAttemptCountsWhatItReceivesOnTopOfWhatIsDurable) {
    const Bytes contents = patternBytes(3 * MiB, 4);
    server->addFile("/srv/a.bin", contents);
    server->setSupportsConcurrentReads(false);
    server->failRead("/srv/a.bin", 2 * MiB + 5 * piece, RemoteError::timedOut());
    const TransferJob job = fileJob("/srv/a.bin", "a.bin");
    progress.onReport_ = [&](const DownloadProgress&) {
        clock->advance(DownloadCheckpoints::liveInterval * 2);
    };
    EXPECT_THROW(run(job), RemoteError);

    const std::size_t before = progress.reports().size();
    run(job);
    const std::vector<DownloadProgress> reports = progress.reports();
    for (std::size_t index = before; index < reports.size(); ++index) {
        if (reports[index].receivedBytes) {
            EXPECT_GT(*reports[index].receivedBytes, 2 * MiB);
            EXPECT_LE(*reports[index].receivedBytes, 2 * MiB + reports[index].durableBytes)
                << "at most the bytes of the chunk under way past what is durable";
        }
    }
    EXPECT_EQ(bytesOf(fileText(destination / "a.bin")), contents);
}

// A folder of 2 folders of 30 files each: its listings report the items found so far, the folders are made
// with a count of what was made, and the first bytes arrive while most of its files are not made yet: a
// slow disk makes them as the copy comes to them, not all before the first byte.
TEST_F(DownloadWorkerTests, AFolderCountsWhatItFindsAndMakesAndItsFirstBytesDoNotWaitForEveryFile) {
    constexpr std::size_t perFolder = 30;
    std::vector<Bytes> contents;
    for (const char* folder : {"a", "b"}) {
        for (std::size_t n = 0; n < perFolder; ++n) {
            contents.push_back(patternBytes(1000 + n, static_cast<std::uint8_t>(n)));
            server->addFile(std::string("/srv/thousand/") + folder + "/f" + std::to_string(100 + n),
                            contents.back());
        }
    }
    const TransferJob job = folderJob("/srv/thousand", "thousand");
    std::atomic<std::size_t> madeAtFirstByte{0};
    std::atomic<bool> sawBytes{false};
    progress.onReport_ = [&](const DownloadProgress& report) {
        if (report.receivedBytes.value_or(report.durableBytes) > 0 && !sawBytes.exchange(true)) {
            madeAtFirstByte = filesBelow(destination / "thousand.partial");
        }
    };

    run(job);

    std::vector<std::pair<std::string, std::uint64_t>> listing;
    std::vector<DownloadPreparation> making;
    for (const DownloadProgress& report : progress.reports()) {
        if (!report.preparation) {
            continue;
        }
        if (report.preparation->step == DownloadPreparation::Step::listing) {
            listing.emplace_back(report.phase, report.preparation->count);
        } else {
            making.push_back(*report.preparation);
        }
    }
    EXPECT_EQ(listing, (std::vector<std::pair<std::string, std::uint64_t>>{
                           {"Reading /srv/thousand", 0},
                           {"Reading /srv/thousand/a", 2},
                           {"Reading /srv/thousand/b", 2 + perFolder},
                           {"Preparing download", 2 + 2 * perFolder}}));
    ASSERT_FALSE(making.empty());
    EXPECT_EQ(making.back(), (DownloadPreparation{DownloadPreparation::Step::making, 2, 2}))
        << "the two folders; their files are made as they are copied";

    ASSERT_TRUE(sawBytes);
    EXPECT_LT(madeAtFirstByte.load(), perFolder) << "the first bytes waited for most of the files";
    std::size_t n = 0;
    for (const char* folder : {"a", "b"}) {
        for (std::size_t file = 0; file < perFolder; ++file, ++n) {
            EXPECT_EQ(
                bytesOf(fileText(destination / "thousand" / folder / ("f" + std::to_string(100 + file)))),
                contents[n]);
        }
    }
    EXPECT_EQ(manifestOf(job).entries.size(), 0u + 1 + 2 + 2 * perFolder);
}

// Paused after its first files, a folder's next attempt finds most of its files not yet made, as the first
// one left them: it makes them as it goes, and the download completes with every file in place.
TEST_F(DownloadWorkerTests, AFolderPausedBeforeItsFilesWereMadeMakesThemWhenResumed) {
    constexpr std::size_t files = 40;
    for (std::size_t n = 0; n < files; ++n) {
        server->addFile("/srv/top/f" + std::to_string(100 + n), patternBytes(500 + n));
    }
    const TransferJob job = folderJob("/srv/top", "top");
    std::stop_source stop;
    progress.onReport_ = [&](const DownloadProgress& report) {
        if (report.files && report.files->done >= 2) {
            stop.request_stop();
        }
    };
    EXPECT_ANY_THROW(run(job, stop.get_token()));
    const DownloadManifest paused = manifestOf(job);
    const auto unmade = std::count_if(paused.entries.begin(), paused.entries.end(),
                                      [](const DownloadManifest::Entry& entry) { return !entry.identity; });
    EXPECT_GT(unmade, 0) << "the pause came before every file was made";
    EXPECT_LT(filesBelow(destination / "top.partial"), files);

    progress.onReport_ = nullptr;
    run(job);
    for (std::size_t n = 0; n < files; ++n) {
        EXPECT_EQ(bytesOf(fileText(destination / "top" / ("f" + std::to_string(100 + n)))),
                  patternBytes(500 + n));
    }
    for (const DownloadManifest::Entry& entry : manifestOf(job).entries) {
        EXPECT_TRUE(entry.identity && entry.complete) << entry.remotePath;
    }
}

} // namespace
} // namespace quillmere::testing
