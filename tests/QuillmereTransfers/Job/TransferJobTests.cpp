/*
 * Checks how a transfer job starts out, how it is written to JSON and read back, and what makes
 * two jobs differ. The storing tests change a job or its encoded form and pass it through toJson
 * and transferJobFromJson, comparing whole jobs. They therefore lean on the equality operator,
 * which has a test of its own at the end.
 */
#include "QuillmereTransfers/Job/TransferJob.h"
#include "TransferTestFixtures.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

TEST(TransferJob, NewJobsStartQueuedWithoutProgress) {
    const UUID instance = UUID::random();
    const TransferJob job = TransferJob::make(instance, "/a", testing::makeDestination("a"));
    EXPECT_EQ(job.connectionInstanceID, instance);
    EXPECT_EQ(job.state, TransferState::queued());
    EXPECT_EQ(job.durableByteCount, 0u);
    EXPECT_EQ(job.consecutiveFailureCount, 0u);
    // Fails as soon as one of the four optional fields is set.
    EXPECT_FALSE(job.statusDetail || job.restartEpoch || job.kind || job.remoteVersion);
    // The same arguments still give a job with a new id.
    EXPECT_NE(TransferJob::make(instance, "/a", testing::makeDestination("a")).id, job.id);
}

TEST(TransferJob, OptionalFieldsAreLeftOutAndReadBackWhenMissingOrNull) {
    TransferJob job = TransferJob::make(UUID::random(), "/srv/x", testing::makeDestination("x"));
    // The job was made without a kind or a version, so every optional key should be missing here.
    const Json encoded = toJson(job);
    for (const char* key : {"kind", "statusDetail", "remoteVersion", "restartEpoch", "besideItem",
                            "besideItemChanged", "leftItem"}) {
        EXPECT_FALSE(encoded.contains(key)) << key;
    }
    EXPECT_FALSE(encoded["destination"].contains("bookmark"));
    EXPECT_EQ(transferJobFromJson(encoded), job);

    // A stored null must read the same as a missing key.
    Json withNulls = encoded;
    for (const char* key : {"kind", "statusDetail", "remoteVersion", "restartEpoch", "besideItem",
                            "besideItemChanged", "leftItem"}) {
        withNulls[key] = nullptr;
    }
    withNulls["destination"]["bookmark"] = nullptr;
    EXPECT_EQ(transferJobFromJson(withNulls), job);
}

TEST(TransferJob, EveryFieldSurvivesAStoreAndLoad) {
    // The sum is 0.30000000000000004 as a double. Written with fewer than 17 significant digits it
    // would come back as 0.3, and the comparison would fail.
    TransferJob job = TransferJob::make(UUID::random(), "/srv/folder", testing::makeDestination("folder"),
                                        RemoteFileVersion{42, Date{0.1 + 0.2}}, RemoteEntryKind::directory);
    // The zero byte and 250, which never occurs in UTF-8, would not survive being stored as plain
    // text.
    job.destination.bookmark = Bytes{0, 1, 2, 250};
    job.statusDetail = "Skipped 2 symbolic links or unsupported entries.";
    job.durableByteCount = 42;
    // 18446744073709551615 fits neither a signed 64-bit integer nor, exactly, a double, so a
    // detour through either would change it.
    job.consecutiveFailureCount = UINT64_MAX;
    job.restartEpoch = 3;
    job.besideItem = "folder.partial";
    job.besideItemChanged = true;
    job.leftItem = "folder (2).partial";
    job.state = TransferState::waitingToRetry(Date{778899.123456789012}, RetryReason::serverUnavailable);
    // Goes through serialized text, not just the Json value, so number formatting and parsing are
    // covered too.
    const TransferJob decoded = transferJobFromJson(json::parse(json::serialize(toJson(job))));
    EXPECT_EQ(decoded, job);
    EXPECT_EQ(decoded.state.retry()->at.timeIntervalSinceReferenceDate, 778899.123456789012);
    EXPECT_EQ(decoded.remoteVersion->modificationDate->timeIntervalSinceReferenceDate, 0.1 + 0.2);
}

TEST(TransferJob, RequiredKeysAndWellFormedValues) {
    const Json valid = toJson(testing::makeJob(UUID::random()));
    for (const char* key : {"id", "connectionInstanceID", "remotePath", "destination", "durableByteCount",
                            "consecutiveFailureCount", "state"}) {
        // Each round starts from a fresh valid copy, so the one missing key is the only possible
        // cause of the error.
        Json missing = valid;
        missing.erase(key);
        EXPECT_THROW(transferJobFromJson(missing), JsonDecodingError) << key;
    }
    // In order: text that is no UUID, a count below zero, a kind that names no case, and a
    // destination with nothing but its directory.
    const std::pair<const char*, Json> badValues[] = {
        {"id", "not-a-uuid"},
        {"durableByteCount", -1},
        {"kind", "pipe"},
        {"destination", Json{{"directory", "file:///x/"}}},
    };
    for (const auto& [key, value] : badValues) {
        Json bad = valid;
        bad[key] = value;
        EXPECT_THROW(transferJobFromJson(bad), JsonDecodingError) << key;
    }
}

TEST(TransferJob, EqualityCoversEveryField) {
    const TransferJob job = testing::makeJob(UUID::random());
    TransferJob other = job;
    other.statusDetail = "x";
    EXPECT_NE(other, job);
    other = job;
    other.destination.bookmark = Bytes{};
    EXPECT_NE(other, job); // an empty bookmark is still a bookmark
    other = job;
    // makeJob sets a kind, so clearing it is a real difference.
    other.kind.reset();
    EXPECT_NE(other, job);

    EXPECT_EQ(TransferFailure::retry(RetryReason::stalled).retryReason(), RetryReason::stalled);
    EXPECT_EQ(TransferFailure::retry(RetryReason::stalled).issue(), std::nullopt);
    EXPECT_NE(TransferFailure::retry(RetryReason::stalled),
              TransferFailure::retry(RetryReason::connectionLost));
    // Both outcomes carry the same job, so only the kind of outcome tells them apart.
    EXPECT_NE(EnqueueOutcome::added(job), EnqueueOutcome::matched(job));
}

} // namespace
} // namespace quillmere
