#include "FileSystemDownloadSupport.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadTestSupport.h"
#include "QuillmereTransfers/Download/DownloadWorker.h"
#include "support/FakeRemoteSession.h"
#include "support/FolderNames.h"

#include <chrono>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>

// A folder of many small files onto a FAT stick: fusefat takes a long and growing time to make each file of
// a large folder (the stick's folder is searched and rewritten for every new name).
namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

class FolderPreparationOnFat : public ::testing::Test, protected OnMountedFileSystem {
protected:
    void SetUp() override { mount(FileSystemKind::fat, "FolderPreparation"); }
};

// The download counts the items its listing found, and its first bytes arrive while most of its files are
// still to be made: each is made as the copy comes to it, so bytes move from the start. Every file arrives
// whole.
TEST_F(FolderPreparationOnFat, TheFirstBytesDoNotWaitForEveryFileToBeMade) {
    constexpr std::size_t count = 150;
    const auto server = std::make_shared<FakeRemoteServer>();
    server->setSupportsConcurrentRequests(true);
    for (std::size_t n = 0; n < count; ++n) {
        server->addFile("/srv/thousand/f" + std::to_string(1000 + n),
                        patternBytes(3000 + n, static_cast<std::uint8_t>(n % 200)));
    }
    const TransferJob job = downloadJob(destination, "/srv/thousand", "thousand", RemoteEntryKind::directory);

    std::mutex mutex;
    std::optional<std::uint64_t> found;
    std::optional<std::size_t> madeAtFirstByte;
    std::optional<std::chrono::steady_clock::duration> firstByteAfter;
    const auto start = std::chrono::steady_clock::now();
    const DownloadProgressHandler progress = [&](const DownloadProgress& report) {
        std::lock_guard lock(mutex);
        if (report.preparation && report.preparation->step == DownloadPreparation::Step::listing) {
            found = report.preparation->count;
        }
        if (!madeAtFirstByte && report.receivedBytes.value_or(report.durableBytes) > 0) {
            madeAtFirstByte = filesBelow(destination / "thousand.partial");
            firstByteAfter = std::chrono::steady_clock::now() - start;
        }
    };
    DownloadWorker(server->connector(), DownloadWorkerSettings{}).run(job, ConnectionProfile(), progress);
    const auto total = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(found, count) << "the items the listing found";
    ASSERT_TRUE(madeAtFirstByte);
    EXPECT_LT(*madeAtFirstByte, count / 4) << "the first bytes waited for most files to be made";
    std::cout << "first bytes after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(*firstByteAfter).count() << " ms with "
              << *madeAtFirstByte << " files made; whole download "
              << std::chrono::duration_cast<std::chrono::milliseconds>(total).count() << " ms\n";
    for (std::size_t n = 0; n < count; ++n) {
        EXPECT_EQ(bytesOf(fileText(destination / "thousand" / ("f" + std::to_string(1000 + n)))),
                  patternBytes(3000 + n, static_cast<std::uint8_t>(n % 200)));
    }
}

} // namespace
} // namespace quillmere::testing
