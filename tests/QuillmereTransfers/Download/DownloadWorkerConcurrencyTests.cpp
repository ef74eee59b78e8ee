/*
 * Runs folder downloads with up to four files copied at once against a fake server and checks that
 * overlap changes neither the bytes, the manifest nor the order of its entries. The fixture fills
 * the server with one folder and keeps the same contents in a map, which the helpers compare with
 * the disk and the manifest after an attempt. Tests force an overlap by closing a gate on the
 * server, starting the attempt on another thread, waiting for arrivals at the gate, and then
 * releasing it or requesting a stop. The failure test runs the same job twice, so the second
 * attempt starts from what the first left on disk.
 */
#include "DownloadWorkerTestSupport.h"
#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereTransfers/Job/DeniedItemError.h"

#include <chrono>
#include <gtest/gtest.h>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

namespace quillmere {
namespace {

using namespace quillmere::testing;

// A session that takes concurrent requests copies several files of a folder at once.
class DownloadWorkerConcurrencyTests : public DownloadWorkerTests {
protected:
    // What the server holds, by full remote path; the helpers look entries up here, so a file of
    // this folder has to be added through add().
    std::map<std::string, Bytes> files;

    void SetUp() override {
        DownloadWorkerTests::SetUp();
        server->setSupportsConcurrentRequests(true);
        settings.concurrentFiles = 4;
        // Padding to two digits makes name order equal number order, f00 to f23. Sizes run from
        // 1000 to 1851 bytes and each file has its own seed, so bytes that land in the wrong file
        // show up in the comparison.
        for (int i = 0; i < 24; ++i) {
            const std::string name = (i < 10 ? "f0" : "f") + std::to_string(i);
            add("/srv/many/" + name, patternBytes(1000 + 37 * i, static_cast<std::uint8_t>(i)));
        }
        add("/srv/many/big.bin", patternBytes(5 * MiB + 123, 7));
        add("/srv/many/empty", Bytes{});
        add("/srv/many/sub/inner.txt", patternBytes(4096, 9));
    }

    void add(const std::string& path, Bytes contents) {
        server->addFile(path, contents);
        // Moved only after the server was given the contents; the other way round it would be
        // handed a moved-from value.
        files[path] = std::move(contents);
    }

    // Cuts the "/srv/many/" prefix, so "/srv/many/sub/inner.txt" becomes "sub/inner.txt" below
    // root. The path must begin with that prefix, which isn't checked.
    static fs::path localPath(const fs::path& root, const std::string& remotePath) {
        return root / remotePath.substr(std::string("/srv/many/").size());
    }

    // Every byte the manifest counts as durable is the server's, and a complete file is all of it.
    void expectManifestMatchesDisk(const TransferJob& job, const fs::path& root) {
        for (const DownloadManifest::Entry& entry : manifestOf(job).entries) {
            if (entry.kind != RemoteEntryKind::file) {
                continue;
            }
            if (!entry.identity) {
                // Not made yet: a file is made when its copy comes, and holds nothing before.
                EXPECT_EQ(entry.durableBytes, 0u) << entry.remotePath;
                EXPECT_FALSE(entry.complete) << entry.remotePath;
                continue;
            }
            const Bytes& source = files.at(entry.remotePath);
            const Bytes local = bytesOf(fileText(localPath(root, entry.remotePath)));
            // Must come before the comparison, whose end iterator would lie past the local bytes
            // if the file were shorter than its durable count.
            ASSERT_GE(local.size(), entry.durableBytes) << entry.remotePath;
            EXPECT_TRUE(std::equal(local.begin(), local.begin() + static_cast<long>(entry.durableBytes),
                                   source.begin()))
                << entry.remotePath;
            if (entry.complete) {
                EXPECT_EQ(local, source) << entry.remotePath;
            }
        }
    }

    void expectAllArrived(const fs::path& root) {
        for (const auto& [path, contents] : files) {
            EXPECT_EQ(bytesOf(fileText(localPath(root, path))), contents) << path;
        }
    }
};

TEST_F(DownloadWorkerConcurrencyTests, OtherFilesGoOnWhileOneWaitsAndEverythingArrives) {
    const TransferJob job = folderJob("/srv/many", "many");
    const auto gate = server->block(FakeOperation::openFile, "/srv/many/f02");
    std::stop_source stop;
    std::future<DownloadResult> attempt = start(job, stop.get_token());
    ASSERT_TRUE(gate->waitForArrivals(1));

    // Files after the waiting one are read meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::set<std::string> readWhileWaiting;
    // reads() is a growing record, so the set is rebuilt on each pass until three different paths
    // appear or ten seconds are over.
    while (readWhileWaiting.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        readWhileWaiting.clear();
        for (const FakeReadRecord& read : server->reads()) {
            readWhileWaiting.insert(read.path);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // EXPECT rather than ASSERT, because an ASSERT would leave the test here with the gate still
    // closed.
    EXPECT_GE(readWhileWaiting.size(), 3u);
    // The open of f02 is still held at the gate, so no read of it can have been recorded.
    EXPECT_FALSE(readWhileWaiting.contains("/srv/many/f02"));
    gate->release();

    const DownloadResult result = attempt.get();
    expectAllArrived(destination / "many");
    expectManifestMatchesDisk(job, destination / "many");
    std::uint64_t total = 0;
    for (const auto& [path, contents] : files) {
        total += contents.size();
    }
    // The sum is 5 MiB + 38,431 bytes: 34,212 in the numbered files, 5 MiB + 123 in big.bin, 4096
    // in inner.txt and none in empty.
    EXPECT_EQ(result.version.byteCount, total);
    EXPECT_EQ(server->connectionCount(), 1u) << "one session serves every file";

    std::uint64_t previous = 0;
    for (const DownloadProgress& report : progress.reports()) {
        // Files finish in varying order, yet the total reported for the folder may only stay level
        // or grow.
        EXPECT_GE(report.durableBytes, previous) << report.phase;
        previous = report.durableBytes;
    }
    ASSERT_FALSE(progress.reports().empty());
    EXPECT_EQ(progress.reports().back().phase, "Finishing download");
}

TEST_F(DownloadWorkerConcurrencyTests, TheFirstFailureEndsTheAttemptAndWhatWasDurableIsKept) {
    server->failRead("/srv/many/f07", std::nullopt, RemoteError::permissionDenied());
    const TransferJob job = folderJob("/srv/many", "many");

    try {
        run(job);
        ADD_FAILURE() << "the attempt succeeded";
    } catch (const DeniedItemError& error) {
        EXPECT_EQ(error.refusal().errorCase(), RemoteError::Case::permissionDenied)
            << "not an echo of the session the failure cut";
        EXPECT_EQ(error.itemPath(), "f07") << "the denied item, named within the download";
    }
    const fs::path partial = destination / "many.partial";
    expectManifestMatchesDisk(job, partial);

    // Taken before the second run, which changes the manifest.
    std::set<std::string> completeBefore;
    for (const DownloadManifest::Entry& entry : manifestOf(job).entries) {
        if (entry.kind == RemoteEntryKind::file && entry.complete) {
            completeBefore.insert(entry.remotePath);
        }
    }
    // Marks where the second attempt's reads begin in the server's record; files left incomplete
    // may be read again, complete ones may not.
    const std::size_t readsBefore = server->reads().size();

    run(job);
    expectAllArrived(destination / "many");
    const std::vector<FakeReadRecord> reads = server->reads();
    for (std::size_t i = readsBefore; i < reads.size(); ++i) {
        EXPECT_FALSE(completeBefore.contains(reads[i].path)) << "read again: " << reads[i].path;
    }
}

TEST_F(DownloadWorkerConcurrencyTests, CancellingStopsEveryFileAtOnce) {
    const TransferJob job = folderJob("/srv/many", "many");
    const auto gate = server->blockRead("");
    std::stop_source stop;
    std::future<DownloadResult> attempt = start(job, stop.get_token());
    // Matches concurrentFiles, so every copy slot is held in a read when the stop comes.
    ASSERT_TRUE(gate->waitForArrivals(4)) << "four files wait for their first read";

    stop.request_stop();
    // The gate is never released here, so the stop itself has to end the waiting reads. Waiting
    // with a limit before get() reports a stuck attempt instead of hanging on it.
    ASSERT_EQ(attempt.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_ANY_THROW(attempt.get());
    for (const DownloadManifest::Entry& entry : manifestOf(job).entries) {
        EXPECT_EQ(entry.durableBytes, 0u) << entry.remotePath;
    }
    EXPECT_FALSE(fs::exists(destination / "many"));
}

TEST_F(DownloadWorkerConcurrencyTests, FoldersListedAtOnceGiveTheManifestOfOneByOne) {
    for (const char* folder : {"a", "b", "c"}) {
        for (const char* inner : {"x", "y"}) {
            server->addFile(std::string("/srv/tree/") + folder + "/" + inner + "/file", bytesOf(folder));
        }
        server->addFile(std::string("/srv/tree/") + folder + "/top",
                        bytesOf(std::string("top of ") + folder));
    }
    // Keeps the entries in manifest order, so the final comparison fails on a different order as
    // well as on different paths.
    const auto entriesOf = [&](const TransferJob& job) {
        std::vector<std::pair<std::string, std::vector<std::string>>> entries;
        for (const DownloadManifest::Entry& entry : manifestOf(job).entries) {
            entries.emplace_back(entry.remotePath, entry.localComponents);
        }
        return entries;
    };
    settings.concurrentFiles = 1;
    const TransferJob oneByOne = folderJob("/srv/tree", "one");
    run(oneByOne);

    // The first folder of a level answers last.
    settings.concurrentFiles = 4;
    // Closed only after the one-by-one run, which would otherwise wait at it with nobody to
    // release it.
    const auto gate = server->block(FakeOperation::listDirectory, "/srv/tree/a");
    // run() occupies the test's thread, so another one opens the gate. The 50 ms after the arrival
    // give the listings of b and c time to answer before a.
    std::thread releaser([&] {
        gate->waitForArrivals(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gate->release();
    });
    const TransferJob atOnce = folderJob("/srv/tree", "many");
    run(atOnce);
    releaser.join();

    EXPECT_EQ(entriesOf(atOnce), entriesOf(oneByOne));
}

} // namespace
} // namespace quillmere
