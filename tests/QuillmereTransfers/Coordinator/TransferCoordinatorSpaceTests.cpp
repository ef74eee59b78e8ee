#include "QuillmereTransfers/Job/DownloadError.h"
#include "TransferCoordinatorTestSupport.h"

#include <cerrno>
#include <system_error>

namespace quillmere::testing {
namespace {

// A write into the destination that finds the disk or the quota full ends the attempt as out of space, with
// the message that tells the user nothing downloaded so far was lost; other write failures keep their own.
TEST(TransferCoordinatorSpaceTest, AFullDiskOrQuotaWhileWritingStopsAsOutOfSpace) {
    struct Case {
        std::system_error error;
        TransferFailure failure;
        std::string detail;
    };
    const std::string outOfSpace = DownloadError::insufficientSpace().what();
    const std::system_error otherFailure(EIO, std::generic_category(), "pwritev");
    const std::vector<Case> table{
        {std::system_error(ENOSPC, std::generic_category(), "pwritev"),
         TransferFailure::needsAttention(TransferIssue::diskFull), outOfSpace},
        {std::system_error(EDQUOT, std::system_category(), "fsync"),
         TransferFailure::needsAttention(TransferIssue::diskFull), outOfSpace},
        {otherFailure, TransferFailure::needsAttention(TransferIssue::localIO), otherFailure.what()},
    };
    CoordinatorFixture f(static_cast<std::int64_t>(table.size()));
    std::vector<TransferJob> jobs;
    for (std::size_t index = 0; index < table.size(); ++index) {
        jobs.push_back(f.enqueue("file" + std::to_string(index) + ".bin"));
    }
    f.coordinator->tick();
    for (std::size_t index = 0; index < table.size(); ++index) {
        ASSERT_TRUE(f.worker->waitRunning(jobs[index].id));
        f.worker->fail(jobs[index].id, std::make_exception_ptr(table[index].error));
    }
    f.waitIdle();
    for (std::size_t index = 0; index < table.size(); ++index) {
        SCOPED_TRACE(table[index].error.what());
        EXPECT_EQ(TransferCoordinator::classifyFailure(std::make_exception_ptr(table[index].error)),
                  table[index].failure);
        const TransferJob job = f.queue->job(jobs[index].id).value();
        EXPECT_EQ(job.state, TransferState::needsAttention(*table[index].failure.issue()));
        EXPECT_EQ(job.statusDetail, table[index].detail);
    }
}

} // namespace
} // namespace quillmere::testing
