/*
 * Checks the download worker from job to published file: a test puts items on the fake server,
 * runs one or more attempts, and compares the files, the manifest, the reports and the server's
 * record of reads and sessions. Attempts are interrupted by a read that fails or waits at a gate,
 * by a stop request, or by a staging observer that throws at a chosen step. Running the same job
 * again then goes on from the manifest and partial file left on disk. The offsets rest on two
 * sizes: pieces of 65,536 bytes, the longest read asked for, and chunks of 2 MiB, after which the
 * durable count moves on.
 */
#include "DownloadWorkerTestSupport.h"
#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereCore/Unicode.h"
#include "QuillmereTransfers/Download/DownloadWorker.h"
#include "QuillmereTransfers/Download/FileCopier.h"
#include "QuillmereTransfers/Job/DownloadError.h"
#include "support/FakeRemoteSession.h"
#include "support/LogRecorder.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace quillmere::testing;

TEST_F(DownloadWorkerTests, DownloadsAFileInDurableChunksAndPublishesIt) {
    // Two full chunks of 2 MiB and a last one of 1 MiB, which gives the chunk ends 2, 4 and 5 MiB
    // expected below.
    const Bytes contents = patternBytes(5 * MiB);
    server->addFile("/srv/big.bin", contents, serverDate);
    const TransferJob job = fileJob("/srv/big.bin", "big.bin");
    // Each chunk of a large file is a durability point without waiting for the checkpoint interval.
    settings.checkpointInterval = std::chrono::hours(1);

    const DownloadResult result = run(job);

    EXPECT_EQ(result.destination.absoluteString(),
              URL::fileURL((destination / "big.bin").string()).absoluteString());
    EXPECT_EQ(result.version, (RemoteFileVersion{5 * MiB, serverDate}));
    EXPECT_EQ(result.skippedCount, 0);
    EXPECT_EQ(bytesOf(fileText(destination / "big.bin")), contents);
    struct stat status {};
    ASSERT_EQ(::stat((destination / "big.bin").c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, static_cast<time_t>(serverDate.timeIntervalSince1970()));
    // The server's date ends in half a second, so this shows that the fraction reaches the
    // published file and is not cut to whole seconds.
    EXPECT_EQ(status.st_mtim.tv_nsec, 500'000'000);
    EXPECT_EQ(namesIn(destination).size(), 2u)
        << "the published file and the staging folder the caller removes";

    const std::vector<DownloadProgress> reports = progress.reports();
    // Two reports of the preparation, one for the first piece, three for the chunks and one for
    // the publication make seven.
    ASSERT_EQ(reports.size(), 7u);
    EXPECT_EQ(reports[0],
              (DownloadProgress{0, "Preparing download", job.remoteVersion,
                                URL::fileURL((destination / "big.bin.partial").string()), false}));
    EXPECT_EQ(reports[1], (DownloadProgress{0, "Preparing download", result.version, std::nullopt, false}));
    DownloadProgress firstPiece{0, "/srv/big.bin", result.version, std::nullopt, false};
    firstPiece.receivedBytes = 65'536;
    EXPECT_EQ(reports[2], firstPiece) << "the first bytes as they arrive; the clock stands still after them";
    const std::uint64_t chunkEnds[] = {2 * MiB, 4 * MiB, 5 * MiB};
    for (int i = 0; i < 3; ++i) {
        DownloadProgress chunk = reports[3 + i];
        // What arrived by the time of the report: the next chunk's reads are under way meanwhile.
        ASSERT_TRUE(chunk.receivedBytes);
        EXPECT_GE(*chunk.receivedBytes, chunkEnds[i]);
        // The received count depends on timing, so it is checked as a lower bound and cleared
        // before the exact comparison of the other fields.
        chunk.receivedBytes.reset();
        EXPECT_EQ(chunk,
                  (DownloadProgress{chunkEnds[i], "/srv/big.bin", result.version, std::nullopt, false}));
    }
    EXPECT_EQ(reports[6],
              (DownloadProgress{5 * MiB, "Finishing download", result.version, std::nullopt, true}));
    EXPECT_EQ(std::count(steps.begin(), steps.end(), StagingStep::progressSaved), 4)
        << "one save per chunk, one that marks the file complete";

    for (const FakeReadRecord& read : server->reads()) {
        EXPECT_LE(read.length, 65'536u);
    }
    ASSERT_EQ(server->sessions().size(), 2u) << "the test's own look-up, then the attempt's";
    EXPECT_TRUE(server->sessions()[1]->isClosed());
}

// Files and folders of one level are sorted together by the bytes of their names, so the capital C
// comes before a. A level is finished before the next begins: a/x waits until top/d has been
// listed.
TEST_F(DownloadWorkerTests, FoldersAreListedBreadthFirstInNameOrder) {
    server->addFile("/srv/top/b", bytesOf("b"));
    server->addDirectory("/srv/top/a");
    server->addFile("/srv/top/C", bytesOf("C"));
    server->addFile("/srv/top/d/w.txt", bytesOf("w"));
    server->addFile("/srv/top/a/y.txt", bytesOf("y"));
    server->addFile("/srv/top/a/x/z.txt", bytesOf("z"));
    server->addFile("/srv/top/a/x/empty", Bytes{});
    const TransferJob job = folderJob("/srv/top", "top");

    const DownloadResult result = run(job);

    const fs::path top = destination / "top";
    EXPECT_EQ(result.destination.absoluteString(), URL::fileURL(top.string()).absoluteString());
    EXPECT_EQ(fileText(top / "a" / "x" / "z.txt"), "z");
    EXPECT_EQ(fs::file_size(top / "a" / "x" / "empty"), 0u);
    EXPECT_EQ(fileText(top / "C"), "C");
    // Five files of one byte each and an empty one add up to 5 bytes; a folder's version carries
    // no date.
    EXPECT_EQ(result.version, (RemoteFileVersion{5, std::nullopt}));

    std::vector<std::string> order;
    // The manifest can still be read after publication because the staging folder is left for the
    // caller to remove.
    for (const auto& entry : manifestOf(job).entries) {
        order.push_back(entry.remotePath);
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"/srv/top", "/srv/top/C", "/srv/top/a", "/srv/top/b", "/srv/top/d",
                                        "/srv/top/a/x", "/srv/top/a/y.txt", "/srv/top/d/w.txt",
                                        "/srv/top/a/x/empty", "/srv/top/a/x/z.txt"}));
    std::vector<std::string> listings;
    for (const std::string& phase : progress.phases()) {
        if (phase.starts_with("Reading ")) {
            // The prefix "Reading " is 8 characters long, so what remains is the path of the
            // folder being listed.
            listings.push_back(phase.substr(8));
        }
    }
    EXPECT_EQ(listings, (std::vector<std::string>{"/srv/top", "/srv/top/a", "/srv/top/d", "/srv/top/a/x"}));
    for (const auto& report : progress.reports()) {
        if (report.phase.starts_with("Reading ")) {
            EXPECT_FALSE(report.remoteVersion) << "no total while folders are listed";
        }
    }
}

// Links, other kinds of items, items whose names could not be read from the listing and items the session
// cannot name in a request are left out, and the result says how many of each.
TEST_F(DownloadWorkerTests, LinksAndOtherItemsAreSkippedAndCountedOnce) {
    server->addFile("/srv/top/a.txt", bytesOf("a"));
    // The \a in this name is the bell control character, not a backslash and a letter. The file
    // exists on the server but is marked as one that no request can name.
    server->addFile("/srv/top/bell\a.txt", bytesOf("bell"));
    server->addUnrequestable("/srv/top/bell\a.txt");
    server->addFile("/srv/top/sub/esc\x1B/c.txt", bytesOf("c"));
    server->addUnrequestable("/srv/top/sub/esc\x1B");
    server->addItem("/srv/top/link", RemoteEntryKind::symbolicLink);
    server->addItem("/srv/top/device", RemoteEntryKind::other);
    server->addFile("/srv/top/sub/b.txt", bytesOf("b"));
    server->addUnreadable("/srv/top", 2);
    server->addUnreadable("/srv/top/sub", 1);
    const TransferJob job = folderJob("/srv/top", "top");
    // b.txt lies in the subfolder, so its read fails only after both folders were listed and their
    // skipped items counted. The second run must not add those counts again.
    server->failRead("/srv/top/sub/b.txt", std::nullopt, RemoteError::disconnected());
    EXPECT_THROW(run(job), RemoteError) << "listed, then stopped: the listings are merged again";

    const DownloadResult result = run(job);
    // One link, one other item, three unreadable names (2 in top, 1 in sub) and two unrequestable
    // items make 7. The folder with the escape character counts once; c.txt inside it is never
    // seen.
    EXPECT_EQ(result.skippedCount, 7);
    EXPECT_EQ(result.unreadableCount, 3);
    EXPECT_EQ(result.unrequestableCount, 2);
    EXPECT_EQ(namesIn(destination / "top"), (std::vector<std::string>{"a.txt", "sub"}));
    EXPECT_EQ(namesIn(destination / "top" / "sub"), std::vector<std::string>{"b.txt"});
}

// Names that differ only in case are saved apart, the later one under a numbered variant, each with its own
// bytes; the result names every item saved under another name, and only those.
TEST_F(DownloadWorkerTests, ItemsSavedUnderANumberedVariantAreNamedInTheResult) {
    server->addFile("/srv/top/Readme.txt", bytesOf("lower"));
    server->addFile("/srv/top/README.TXT", bytesOf("upper"));
    server->addFile("/srv/top/Docs/a.txt", bytesOf("a"));
    server->addFile("/srv/top/docs/b.txt", bytesOf("b"));
    server->addFile("/srv/top/other.txt", bytesOf("other"));
    const DownloadResult result = run(folderJob("/srv/top", "top"));
    // Capitals sort first, so README.TXT and Docs keep their names and the later Readme.txt and
    // docs get the number. b.txt is not in the list: its folder was renamed, but it kept its own
    // name.
    EXPECT_EQ(result.renamed, (std::vector<DownloadResult::Renamed>{{"/srv/top/Readme.txt", "Readme (2).txt"},
                                                                    {"/srv/top/docs", "docs (2)"}}));
    EXPECT_EQ(fileText(destination / "top" / "README.TXT"), "upper");
    EXPECT_EQ(fileText(destination / "top" / "Readme (2).txt"), "lower");
    EXPECT_EQ(fileText(destination / "top" / "docs (2)" / "b.txt"), "b");
}

// Builds a chain of 32 nested folders below the root, one level more than the worker lists. The
// limit is met during the listing, and the manifest keeps what was found until then.
TEST_F(DownloadWorkerTests, FolderLimitsEndTheAttemptWhenTheFolderIsListed) {
    std::string deepest = "/srv/deep";
    for (int level = 1; level <= 32; ++level) {
        deepest += "/l" + std::to_string(level);
    }
    server->addDirectory(deepest);
    const TransferJob job = folderJob("/srv/deep", "deep");
    try {
        run(job);
        ADD_FAILURE();
    } catch (const DownloadError& error) {
        EXPECT_EQ(error, DownloadError::folderTooDeep());
    }
    const DownloadManifest manifest = manifestOf(job);
    // The root is level 0, so it and the 32 levels below it make 33 entries. Level 31 is listed,
    // which adds level 32, and that last one is refused.
    EXPECT_EQ(manifest.entries.size(), 33u) << "folders down to 31 levels are listed";
    EXPECT_FALSE(manifest.entries.back().listed) << "the 32nd level stays unlisted";
}

// The two names look the same but differ in bytes: one has the accented letter as a single code
// point, the other as a letter and a combining accent. Neither file may overwrite the other.
TEST_F(DownloadWorkerTests, NormalisationVariantsOfOneNameAreTwoFiles) {
    const std::string composed = unicode::nfc("caf\u00e9.txt");
    const std::string decomposed = unicode::nfd(composed);
    // Guards the test itself: if both forms were equal, the second addFile would name the same
    // path and nothing would be tested.
    ASSERT_NE(composed, decomposed);
    server->addFile("/srv/n/" + composed, bytesOf("composed"));
    server->addFile("/srv/n/" + decomposed, bytesOf("decomposed"));

    run(folderJob("/srv/n", "n"));

    const std::vector<std::string> names = namesIn(destination / "n");
    ASSERT_EQ(names.size(), 2u);
    std::vector<std::string> contents;
    for (const std::string& name : names) {
        contents.push_back(fileText(destination / "n" / name));
    }
    // Which of the two files gets the plain name is left open, so the contents are compared in
    // sorted order.
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"composed", "decomposed"}));
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& name) {
        // Compared in composed form, because the numbered name may be stored in either form,
        // depending on which file got the number.
        return unicode::nfc(name) == unicode::nfc("caf\u00e9 (2).txt");
    }));
}

TEST_F(DownloadWorkerTests, ShortReadsAreAskedAgainAndAnEmptyReadIsAnIncompleteFile) {
    const Bytes contents = patternBytes(300'000);
    server->addFile("/srv/a.bin", contents);
    // The server now answers at most 10,000 bytes to a read of 65,536, so a piece takes several
    // reads.
    server->setMaximumReadLength(10'000);
    run(fileJob("/srv/a.bin", "a.bin"));
    EXPECT_EQ(bytesOf(fileText(destination / "a.bin")), contents);
    const std::vector<FakeReadRecord> reads = server->reads();
    EXPECT_TRUE(std::any_of(reads.begin(), reads.end(), [](const FakeReadRecord& read) {
        // After the first 10,000 bytes of the first piece, 65,536 - 10,000 = 55,536 are still to
        // come, and the next read asks for just these.
        return read.offset == 10'000 && read.length == 55'536;
    })) << "the rest of a piece is asked for";

    // With a limit of 0 the server answers with no bytes although the file's size promises
    // 300,000. Asking again would never end, so the attempt must take it as an incomplete file.
    server->setMaximumReadLength(0);
    const TransferJob job = fileJob("/srv/a.bin", "b.bin");
    try {
        run(job);
        ADD_FAILURE();
    } catch (const DownloadError& error) {
        EXPECT_EQ(error, DownloadError::incompleteFile());
    }
    EXPECT_EQ(manifestOf(job).entries[0].durableBytes, 0u);
}

// Holds back one piece in each of the two chunks while others are answered. Writing pieces as they
// come would put bytes in the wrong place, and the comparison of the whole file would show it.
TEST_F(DownloadWorkerTests, PiecesArrivingOutOfOrderAreWrittenInOrder) {
    const Bytes contents = patternBytes(3 * MiB + 12'345, 7);
    server->addFile("/srv/a.bin", contents);
    const auto firstPiece = server->blockRead("/srv/a.bin", 0);
    // The second piece of the second chunk; the gate above holds the first piece of the first
    // chunk.
    const auto laterPiece = server->blockRead("/srv/a.bin", 2 * MiB + 65'536);
    std::thread releaser([&] {
        // Both wait while every other piece of their chunks is answered.
        firstPiece->waitForArrivals(1);
        // The pause gives later pieces time to arrive before the held one. If it were too short
        // the test would still pass, but prove less.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        firstPiece->release();
        laterPiece->waitForArrivals(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        laterPiece->release();
    });
    run(fileJob("/srv/a.bin", "a.bin"));
    releaser.join();
    EXPECT_EQ(bytesOf(fileText(destination / "a.bin")), contents);
}

// A session without concurrent reads must see one read at a time with rising offsets, also when
// short answers split a piece: 40,000 bytes and then 25,536 for a piece of 65,536.
TEST_F(DownloadWorkerTests, AFileWithoutConcurrentReadsIsReadOnePieceAtATimeForwards) {
    const Bytes contents = patternBytes(5 * MiB, 3);
    server->addFile("/srv/a.bin", contents);
    server->setSupportsConcurrentReads(false);
    server->setMaximumReadLength(40'000);
    // 4 MiB is where the third chunk starts, so two chunks are durable when the read fails. The
    // failure is spent by this one read, and the next run gets past it.
    server->failRead("/srv/a.bin", 4 * MiB, RemoteError::timedOut());
    const TransferJob job = fileJob("/srv/a.bin", "a.bin");
    EXPECT_THROW(run(job), RemoteError);
    EXPECT_EQ(manifestOf(job).entries[0].durableBytes, 4 * MiB);

    run(job);
    EXPECT_EQ(bytesOf(fileText(destination / "a.bin")), contents);
    // Counted over both runs, so the comparison before the resume has to keep to the order as
    // well.
    EXPECT_EQ(server->readOrderViolations(), 0u);
}

TEST_F(DownloadWorkerTests, CancellingWhileAChunkArrivesWritesNothingOfIt) {
    const Bytes contents = patternBytes(3 * MiB);
    server->addFile("/srv/a.bin", contents);
    // The fourth piece of the second chunk. While it is held the chunk cannot be completed, so the
    // durable count must stay at 2 MiB.
    const auto gate = server->blockRead("/srv/a.bin", 2 * MiB + 3 * 65'536);
    const TransferJob job = fileJob("/srv/a.bin", "a.bin");
    std::stop_source stop;
    // Stops the attempt once the first chunk is durable, while a piece of the second one is held back.
    progress.onReport_ = [&](const DownloadProgress& report) {
        if (report.durableBytes == 2 * MiB) {
            stop.request_stop();
        }
    };
    auto attempt = start(job, stop.get_token());

    // Both endings are right, depending on what comes first: the worker notices the stop, or the
    // held read fails because the abort cut its session.
    try {
        attempt.get();
        ADD_FAILURE() << "the attempt went on";
    } catch (const CancellationError&) {
    } catch (const RemoteError& error) {
        EXPECT_EQ(error, RemoteError::disconnected()) << "a read cut by the abort";
    }
    EXPECT_EQ(manifestOf(job).entries[0].durableBytes, 2 * MiB);
    // The partial file ends at the durable count too, so no bytes of the unfinished second chunk
    // are left behind it.
    EXPECT_EQ(fs::file_size(destination / "a.bin.partial"), 2 * MiB);
    EXPECT_TRUE(server->sessions().back()->isAborted()) << "cancellation cuts the session at once";
    EXPECT_TRUE(server->sessions().back()->isClosed());

    // The resume starts at 2 MiB and needs the held piece again, so the gate is opened before the
    // second run.
    gate->release();
    progress.onReport_ = nullptr;
    run(job);
    EXPECT_EQ(bytesOf(fileText(destination / "a.bin")), contents);
}

// The counterpart of the cancelled chunk, with pieces read one by one: the attempt has to take
// back what it wrote past the last durable point.
TEST_F(DownloadWorkerTests, AReadFailingInsideAChunkLeavesNothingOfIt) {
    const Bytes contents = patternBytes(3 * MiB, 5);
    server->addFile("/srv/a.bin", contents);
    server->setSupportsConcurrentReads(false);
    // The pieces before it were written as they arrived; they go with the chunk.
    server->failRead("/srv/a.bin", 2 * MiB + 5 * 65'536, RemoteError::timedOut());
    const TransferJob job = fileJob("/srv/a.bin", "a.bin");

    EXPECT_THROW(run(job), RemoteError);
    EXPECT_EQ(manifestOf(job).entries[0].durableBytes, 2 * MiB);
    // Five pieces, 327,680 bytes, had gone into the second chunk before the failure; the file is
    // back at 2 MiB when the attempt ends.
    EXPECT_EQ(fs::file_size(destination / "a.bin.partial"), 2 * MiB);

    run(job);
    EXPECT_EQ(bytesOf(fileText(destination / "a.bin")), contents);
}

TEST_F(DownloadWorkerTests, CancellingWhileConnectingEndsTheAttempt) {
    server->addFile("/srv/a.bin", bytesOf("abc"));
    const TransferJob job = fileJob("/srv/a.bin", "a.bin");
    // Blocked only after fileJob, whose own look-up connects too and would otherwise wait here on
    // the test's thread.
    const auto gate = server->block(FakeOperation::connect);
    std::stop_source stop;
    auto attempt = start(job, stop.get_token());
    // Waiting for the arrival makes sure that the stop comes during the connect and not before it.
    // The gate is never released, so the stop alone must end the attempt.
    ASSERT_TRUE(gate->waitForArrivals(1));
    stop.request_stop();
    errorOf<CancellationError>(attempt);
    // A first attempt asks the server whether it can name the item before it makes anything for it.
    EXPECT_TRUE(fs::is_empty(destination));
}

// Builds by hand what an interrupted attempt leaves, a partial file and a durable count, and then
// tells from the server's reads which ranges were compared and where the copy went on.
TEST_F(DownloadWorkerTests, AResumeComparesTheStartAndTheBytesBeforeTheResumePoint) {
    struct Case {
        std::uint64_t durable;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> verified; // offset, end
    };
    const Case cases[] = {
        {40'000, {{0, 40'000}}},
        {5'000'000, {{0, 65'536}, {4'934'464, 5'000'000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.durable);
        const Bytes contents = patternBytes(6 * MiB, static_cast<std::uint8_t>(c.durable % 200));
        const std::string path = "/srv/" + std::to_string(c.durable);
        server->addFile(path, contents);
        const TransferJob job = fileJob(path, std::to_string(c.durable));
        // Makes the staging folder and the partial file as an attempt would, without copying
        // anything.
        DownloadWorkArea work = DownloadWorkArea::prepare(job, folderURL(destination));
        {
            // Bytes past the durable count are cut off before the comparison.
            FileDescriptor fd(::open(pathOf(work.payloadURL()).c_str(), O_WRONLY));
            writeAll(fd.get(), contents.data(), c.durable + 100);
        }
        work.manifest().entries[0].durableBytes = c.durable;
        // Writes the changed count to disk, which is where the run below finds it.
        work.save();
        // The server's record holds the reads of the earlier case too; only those after this count
        // belong to this run.
        const std::size_t readsBefore = server->reads().size();

        run(job);

        EXPECT_EQ(bytesOf(fileText(destination / std::to_string(c.durable))), contents);
        const std::vector<FakeReadRecord> allReads = server->reads();
        const std::vector<FakeReadRecord> reads(allReads.begin() + static_cast<long>(readsBefore),
                                                allReads.end());
        std::vector<std::pair<std::uint64_t, std::uint64_t>> verified;
        for (const FakeReadRecord& read : reads) {
            if (read.offset >= c.durable) {
                // Pieces are counted from the resume point and not from the start of the file:
                // after 5,000,000 the next one begins at 5,065,536.
                EXPECT_EQ((read.offset - c.durable) % 65'536, 0u) << "copying starts at the resume point";
                continue;
            }
            // Reads that follow on from each other are joined into one range, so the expectation
            // names ranges whatever reads they are made of.
            if (!verified.empty() && verified.back().second == read.offset) {
                verified.back().second += read.length;
            } else {
                verified.emplace_back(read.offset, read.offset + read.length);
            }
        }
        EXPECT_EQ(verified, c.verified);
    }
}

TEST_F(DownloadWorkerTests, ASourceChangedBeforeTheResumeOrDuringTheCopyKeepsTheDurableData) {
    Bytes contents = patternBytes(3 * MiB);
    server->addFile("/srv/a.bin", contents, serverDate);
    server->failRead("/srv/a.bin", 2 * MiB, RemoteError::timedOut());
    const TransferJob job = fileJob("/srv/a.bin", "a.bin");
    EXPECT_THROW(run(job), RemoteError);

    // Same size and date, other bytes before the resume point.
    Bytes changed = contents;
    // The last byte before the resume point, inside the final 65,536 bytes that a resume compares.
    // Flipping all its bits makes sure that it differs.
    changed[2 * MiB - 1] ^= 0xFF;
    server->addFile("/srv/a.bin", changed, serverDate);
    try {
        run(job);
        ADD_FAILURE();
    } catch (const DownloadError& error) {
        EXPECT_EQ(error, DownloadError::sourceChanged());
    }
    // Another date.
    server->addFile("/srv/a.bin", contents, serverDate.addingSeconds(1));
    // The bytes are the first ones again, so the date alone must be enough to refuse the resume.
    EXPECT_THROW(run(job), DownloadError);
    EXPECT_EQ(manifestOf(job).entries[0].durableBytes, 2 * MiB);
    EXPECT_EQ(fs::file_size(destination / "a.bin.partial"), 2 * MiB);

    // A file that changes while its last chunk arrives.
    server->addFile("/srv/b.bin", contents, serverDate);
    const TransferJob second = fileJob("/srv/b.bin", "b.bin");
    const auto gate = server->blockRead("/srv/b.bin", 3 * MiB - 65'536);
    std::stop_source never;
    auto attempt = start(second, never.get_token());
    // The last piece has been asked for, so the open is past and found the old date. Only the
    // check after the copy can notice the change made next.
    ASSERT_TRUE(gate->waitForArrivals(1));
    server->addFile("/srv/b.bin", contents, serverDate.addingSeconds(60));
    gate->release();
    EXPECT_EQ(errorOf<DownloadError>(attempt), DownloadError::sourceChanged());
    const DownloadManifest manifest = manifestOf(second);
    EXPECT_EQ(manifest.entries[0].durableBytes, 3 * MiB) << "the data is durable";
    // Durable and complete are separate: the bytes are all saved, but a file that failed the check
    // after the copy is not marked complete and so is not published.
    EXPECT_FALSE(manifest.entries[0].complete);
    EXPECT_FALSE(fs::exists(destination / "b.bin"));
}

// A job queued from a listing whose dates are approximate knows its file by size alone: the download takes
// the date found at the open, records it with the first bytes, and holds every resume and the check after
// the copy to it. A recorded version without a date (the server gave none when the download began) still
// resumes by size.
TEST_F(DownloadWorkerTests, AVersionWithoutADateTakesTheDateFoundAtTheOpen) {
    const Bytes contents = patternBytes(3 * MiB);
    const RemoteFileVersion listed{3 * MiB, std::nullopt};
    server->addFile("/srv/a.bin", contents, serverDate);
    const TransferJob job = downloadJob(destination, "/srv/a.bin", "a.bin", RemoteEntryKind::file, listed);
    server->failRead("/srv/a.bin", 2 * MiB, RemoteError::timedOut());
    EXPECT_THROW(run(job), RemoteError);
    const DownloadManifest manifest = manifestOf(job);
    // The job gave no date; the one found at the open was saved together with the first chunk.
    EXPECT_EQ(manifest.entries[0].version, (RemoteFileVersion{3 * MiB, serverDate}));
    EXPECT_EQ(manifest.entries[0].durableBytes, 2 * MiB);

    // Rewritten at its size while the download waited: only the date tells.
    server->addFile("/srv/a.bin", contents, serverDate.addingSeconds(1));
    try {
        run(job);
        ADD_FAILURE() << "the resume went on";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error, DownloadError::sourceChanged());
    }

    // Rewritten while its last chunk arrives.
    server->addFile("/srv/b.bin", contents, serverDate);
    const TransferJob second = downloadJob(destination, "/srv/b.bin", "b.bin", RemoteEntryKind::file, listed);
    const auto gate = server->blockRead("/srv/b.bin", 3 * MiB - 65'536);
    std::stop_source never;
    auto attempt = start(second, never.get_token());
    // The new date has to come after the open, or it would be taken as the date of this download
    // and no change would be seen.
    ASSERT_TRUE(gate->waitForArrivals(1)) << "past the open";
    server->addFile("/srv/b.bin", contents, serverDate.addingSeconds(60));
    gate->release();
    EXPECT_EQ(errorOf<DownloadError>(attempt), DownloadError::sourceChanged());
    EXPECT_FALSE(fs::exists(destination / "b.bin"));

    // Begun where the server gave no date, resumed where it gives one.
    server->addFile("/srv/c.bin", contents, std::nullopt);
    const TransferJob third = downloadJob(destination, "/srv/c.bin", "c.bin", RemoteEntryKind::file, listed);
    server->failRead("/srv/c.bin", 2 * MiB, RemoteError::timedOut());
    EXPECT_THROW(run(third), RemoteError);
    // The server gave no date at the open either, so the record still holds the size alone.
    EXPECT_EQ(manifestOf(third).entries[0].version, listed);
    server->addFile("/srv/c.bin", contents, serverDate);
    // A date that appears where none was recorded is no change. The size agrees, so the resume
    // goes on and takes the new date into the record and onto the published file.
    run(third);
    EXPECT_EQ(bytesOf(fileText(destination / "c.bin")), contents);
    EXPECT_EQ(manifestOf(third).entries[0].version, (RemoteFileVersion{3 * MiB, serverDate}));
    struct stat status {};
    ASSERT_EQ(::stat((destination / "c.bin").c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, static_cast<time_t>(serverDate.timeIntervalSince1970()));
}

// Empty files add no bytes, but each one done is progress: the reports count the files, so that a folder of
// them does not look stuck on its listing.
TEST_F(DownloadWorkerTests, ZeroByteFilesNeedNoRead) {
    server->addFile("/srv/e/one", Bytes{}, serverDate);
    server->addFile("/srv/e/two", Bytes{}, std::nullopt);
    run(folderJob("/srv/e", "e"));
    std::vector<DownloadProgress> copies;
    for (const DownloadProgress& report : progress.reports()) {
        // Until publication begins, reports of this folder carry file counts, including those made
        // while it is still being listed.
        EXPECT_TRUE(report.isPublishing || report.files) << report.phase;
        if (report.phase.starts_with("/srv/e/")) {
            copies.push_back(report);
        }
    }
    ASSERT_FALSE(copies.empty()) << "no report once the files were done";
    // Both files are done, out of two, although the durable byte count stays at 0.
    EXPECT_EQ(copies.back().files, (DownloadFileCounts{2, 2}));
    EXPECT_EQ(copies.back().durableBytes, 0u);
    EXPECT_EQ(fs::file_size(destination / "e" / "one"), 0u);
    EXPECT_EQ(fs::file_size(destination / "e" / "two"), 0u);
    EXPECT_TRUE(server->reads().empty());
    struct stat status {};
    ASSERT_EQ(::stat((destination / "e" / "one").c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, static_cast<time_t>(serverDate.timeIntervalSince1970()));
}

// Without a version in the job the worker has to ask the server for the size and date, and learns
// there whether the path is a file at all.
TEST_F(DownloadWorkerTests, AFileWithoutVersionIsAskedForOneAndMustBeAFile) {
    server->addFile("/srv/a.bin", bytesOf("abc"), std::nullopt);
    const DownloadResult result = run(fileJob("/srv/a.bin", "a.bin", false));
    EXPECT_EQ(result.version, (RemoteFileVersion{3, std::nullopt}));
    EXPECT_EQ(fileText(destination / "a.bin"), "abc");

    server->addDirectory("/srv/folder");
    try {
        run(fileJob("/srv/folder", "folder", false));
        ADD_FAILURE();
    } catch (const RemoteError& error) {
        EXPECT_EQ(error, RemoteError::unsupportedFile());
    }
}

// Three runs of one job: the first stops with the file copied but not renamed, the second only
// publishes, and the third finds the work done and returns the same result.
TEST_F(DownloadWorkerTests, APublishedOrFinishedDownloadNeedsNoConnection) {
    server->addFile("/srv/a.bin", bytesOf("abc"));
    const TransferJob job = fileJob("/srv/a.bin", "a.bin");
    settings.observer = [](StagingStep step) {
        if (step == StagingStep::publicationPlanned) {
            throw std::runtime_error("stopped before the rename");
        }
    };
    EXPECT_THROW(run(job), std::runtime_error);
    settings.observer = {};
    // Taken after the first run, so it already includes the look-up in fileJob and that run's own
    // connection.
    const std::size_t connections = server->connectionCount();

    const std::size_t reportsBefore = progress.reports().size();
    const DownloadResult finished = run(job);
    EXPECT_EQ(server->connectionCount(), connections) << "every file was complete";
    std::vector<std::string> phases = progress.phases();
    // Drops the first run's reports, since the log keeps those of both runs.
    phases.erase(phases.begin(), phases.begin() + static_cast<long>(reportsBefore));
    EXPECT_EQ(phases,
              (std::vector<std::string>{"Preparing download", "Preparing download", "Finishing download"}));

    const std::size_t reportsAfter = progress.reports().size();
    EXPECT_EQ(run(job), finished) << "published: the same result again";
    EXPECT_EQ(progress.reports().size(), reportsAfter) << "without any report";
    EXPECT_EQ(server->connectionCount(), connections);
}

// An item found gone while the destination folder still answers at its path is no unavailable destination:
// the attempt proves its partial items again once (an item of the partial download that is gone is made
// again there, the payload gone is the partial download's change), and a failure that stays is what it
// is. Only a folder that no longer answers reads as the destination being unavailable.
TEST_F(DownloadWorkerTests, AnItemGoneUnderAFolderThatAnswersIsNoUnavailableDestination) {
    // ENOENT says that an item is gone and leads to one new proof of the partial items; EIO says
    // nothing of the kind and ends the attempt directly.
    for (const int error : {ENOENT, EIO}) {
        SCOPED_TRACE(error);
        const auto log = LogRecorder::make();
        settings.logger = log->logger("downloads");
        const std::string name = std::to_string(error) + ".bin";
        server->addFile("/srv/" + name, bytesOf("abc"));
        // Throws at every save, so the try after the new proof fails in the same way and the error
        // reaches the caller unchanged.
        settings.observer = [error](StagingStep step) {
            if (step == StagingStep::progressSaved) {
                throw std::system_error(error, std::generic_category(), "fdopendir");
            }
        };
        try {
            run(fileJob("/srv/" + name, name));
            ADD_FAILURE() << "completed";
        } catch (const std::system_error& caught) {
            EXPECT_EQ(caught.code().value(), error);
        }
        // The final error looks alike in both cases; the log is what shows whether the second
        // proof took place.
        EXPECT_EQ(log->contains("Download proves its partial items again"), error == ENOENT);
    }
}

// Kept bytes changed by another hand after the preparation proved them, just before the copy goes on from
// them (in place, the modification time set back): the attempt never takes them for the download's, nor
// blames the server. The preparation judges the file again, the download starts beside it and says that the
// partial download changed, and the file stays as the other hand left it.
TEST_F(DownloadWorkerTests, KeptBytesChangedAfterTheProofAreThePartialDownloadsChangeNeverTheServers) {
    const Bytes served = patternBytes(3 * FileCopier::chunkLength);
    server->addFile("/srv/big.bin", served);
    const TransferJob job = fileJob("/srv/big.bin", "big.bin");
    settings.observer = [](StagingStep step) {
        if (step == StagingStep::progressSaved) {
            throw std::runtime_error("interrupted after the first chunk");
        }
    };
    EXPECT_THROW(run(job), std::runtime_error);
    settings.observer = {};
    const fs::path partial = destination / "big.bin.partial";
    ASSERT_EQ(manifestOf(job).entries[0].durableBytes, FileCopier::chunkLength);

    // Holds the attempt when it asks for the file's attributes, after its preparation accepted the
    // partial file and before the copy goes on.
    const auto gate = server->block(FakeOperation::fileAttributes, "/srv/big.bin");
    std::future<DownloadResult> finished = start(job, {});
    ASSERT_TRUE(gate->waitForArrivals(1, std::chrono::seconds(30))) << "the copy never began";
    struct stat before {};
    ASSERT_EQ(::stat(partial.c_str(), &before), 0);
    {
        // Opened for reading and writing, which does not truncate. The file is longer than 4,096
        // bytes, so its size stays the same; the inner block closes it, and so flushes it, before
        // the times are set back.
        std::fstream file(partial, std::ios::in | std::ios::out | std::ios::binary);
        file.write(std::string(4096, 'E').data(), 4096);
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    // Puts the old modification time back, so size and modification time look untouched and only
    // the contents, and the change time kept by the system, differ.
    ASSERT_EQ(::utimensat(AT_FDCWD, partial.c_str(), times, 0), 0);
    const std::string left = readFile(partial);
    gate->release();

    const DownloadResult result = finished.get();
    EXPECT_EQ(pathOf(result.destination), destination / "big.bin");
    EXPECT_EQ(bytesOf(readFile(destination / "big.bin")), served);
    EXPECT_EQ(readFile(partial), left) << "the changed partial file is the other hand's";
    const std::vector<DownloadProgress> reports = progress.reports();
    EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](const DownloadProgress& report) {
        return report.startedBeside == std::optional<std::string>("big.bin.partial") &&
               report.startedBesideChanged;
    })) << "the row says that the partial download changed";
}

// Files of 100 to 119 bytes, all smaller than a chunk, so saves come from the interval and from
// the end of the copy and not from each file.
TEST_F(DownloadWorkerTests, CheckpointsGroupTheSavesOfManySmallFiles) {
    for (int i = 0; i < 20; ++i) {
        server->addFile("/srv/many/f" + std::to_string(i), patternBytes(100 + i));
    }
    settings.checkpointInterval = std::chrono::seconds(1);
    const TransferJob job = folderJob("/srv/many", "many");
    // A second passes just before f10 (the fourth file in name order) is opened.
    const auto gate = server->block(FakeOperation::openFile, "/srv/many/f10");
    // The manual clock moves only here, while the attempt is held at the gate, so the interval
    // passes at a known file however fast the test runs.
    std::thread ticker([&] {
        gate->waitForArrivals(1);
        clock->advance(std::chrono::seconds(1));
        gate->release();
    });
    const DownloadResult result = run(job);
    ticker.join();

    // 20 files of at least 100 bytes, plus 0 + 1 + ... + 19 = 190, make 2,190 bytes.
    EXPECT_EQ(result.version.byteCount, 20u * 100 + 190);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), StagingStep::progressSaved), 2)
        << "one checkpoint when the interval passed, one before publication";
    std::vector<DownloadProgress> copies;
    for (const DownloadProgress& report : progress.reports()) {
        // Checkpoints only: a report of bytes received between them leaves the durable count as it was.
        const std::uint64_t before = copies.empty() ? 0 : copies.back().durableBytes;
        if (report.phase.starts_with("/srv/many/") && report.durableBytes > before) {
            copies.push_back(report);
        }
    }
    ASSERT_EQ(copies.size(), 2u) << "the checkpoint when the interval passed, and the last one";
    EXPECT_EQ(copies[0].phase, "/srv/many/f10");
    // Names sort as text, so f10 follows f1 directly. The checkpoint comes once f10 is copied and
    // covers 100 + 101 + 110 = 311 bytes.
    EXPECT_EQ(copies[0].durableBytes, 100u + 101 + 110) << "f0, f1 and f10";
    EXPECT_EQ(copies[1].durableBytes, result.version.byteCount);
    EXPECT_EQ(bytesOf(fileText(destination / "many" / "f19")), patternBytes(119));
}

// One level with 160 folders under a limit of 128 open descriptors: keeping a descriptor open for
// each new folder until the next save would run out.
TEST_F(DownloadWorkerTests, ALevelOfManyNewItemsNeedsFewOpenDescriptors) {
    for (int i = 0; i < 160; ++i) {
        server->addFile("/srv/wide/d" + std::to_string(i) + "/f", patternBytes(10));
    }
    settings.checkpointInterval = std::chrono::hours(1);
    const TransferJob job = folderJob("/srv/wide", "wide");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    // Only the soft limit is lowered, so the process may raise it again afterwards without special
    // rights.
    tight.rlim_cur = 128;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::exception_ptr failure;
    try {
        run(job);
    } catch (...) {
        // The limit holds for the whole process, so an error is kept until the old limit is back;
        // only then is it thrown on to the test framework.
        failure = std::current_exception();
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    if (failure) {
        std::rethrow_exception(failure);
    }
    EXPECT_EQ(fileText(destination / "wide" / "d159" / "f"), stringOf(patternBytes(10)));
}

TEST_F(DownloadWorkerTests, LocalFailuresAndRemoteOpenFailures) {
    server->addFile("/srv/a.bin", patternBytes(1000));
    settings.availableCapacity = [](int) {
        // One byte less than the 1,000 the file needs.
        return std::optional<std::uint64_t>(999);
    };
    try {
        run(fileJob("/srv/a.bin", "a.bin"));
        ADD_FAILURE();
    } catch (const DownloadError& error) {
        EXPECT_EQ(error, DownloadError::insufficientSpace());
    }
    // fileJob's look-up came before the attempt, so the last session is the attempt's own.
    EXPECT_TRUE(server->sessions().back()->isAborted());

    settings.availableCapacity = [](int) {
        // No value means that the volume cannot tell its free space, which is different from a
        // volume that reports 0.
        return std::optional<std::uint64_t>();
    };
    server->fail(FakeOperation::openFile, "/srv/a.bin", RemoteError::fileNotFound());
    try {
        run(fileJob("/srv/a.bin", "b.bin"));
        ADD_FAILURE();
    } catch (const RemoteError& error) {
        EXPECT_EQ(error, RemoteError::fileNotFound());
    }
    EXPECT_FALSE(server->sessions().back()->isAborted()) << "a failed open leaves the session alone";

    // The open failure was spent by the run before, so the same remote file can be opened now.
    run(fileJob("/srv/a.bin", "c.bin"));
    EXPECT_EQ(fs::file_size(destination / "c.bin"), 1000u) << "a volume that cannot tell lets the copy go on";
}

} // namespace
} // namespace quillmere
