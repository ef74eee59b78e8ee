/*
 * Checks which queue snapshots pass validation, which error the others give, and how a snapshot
 * maps to and from JSON. The validation test starts each case from the same valid snapshot,
 * applies one change and compares the resulting error text, so a case with two faults also fixes
 * which rule runs first. The JSON tests cover the other half: reading insists on the required keys
 * and their types, but leaves judging the values to validation. Equality is tested too, since the
 * round trip relies on it.
 */
#include "QuillmereCore/ConnectionValidationError.h"
#include "QuillmereTransfers/Disk/DestinationPublicationError.h"
#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "QuillmereTransfers/Queue/TransferQueueError.h"
#include "QuillmereTransfers/Queue/TransferQueueSnapshot.h"

#include <functional>
#include <gtest/gtest.h>
#include <limits>

namespace quillmere {
namespace {

using testing::makeInstance;
using testing::makeJob;

// The diagnostic text of the error that validation throws, or "valid".
std::string validationResult(const TransferQueueSnapshot& snapshot) {
    try {
        snapshot.validate();
        return "valid";
    } catch (const std::exception& error) {
        // Only exceptions derived from std::exception become text; anything else escapes and fails
        // the calling test.
        return diagnosticText(error);
    }
}

// Two instances, each with one valid job.
TransferQueueSnapshot validSnapshot() {
    TransferQueueSnapshot snapshot;
    snapshot.instances = {makeInstance(1), makeInstance(16)};
    // The jobs take their instance IDs from the instances just stored, so the instances must be
    // assigned first. Job 0 belongs to instance 0 and job 1 to instance 1.
    snapshot.jobs = {makeJob(snapshot.instances[0].id, "/a", "a"),
                     makeJob(snapshot.instances[1].id, "/b", "b")};
    return snapshot;
}

// Runs a table of single and combined faults through validation. The combined cases pin the order:
// version, then duplicate IDs, then instance profiles, then the jobs one after another. Moving a
// check in the validator can therefore fail a case even when every fault is still caught.
TEST(TransferQueueSnapshot, ValidationRulesApplyInOrder) {
    using Change = std::function<void(TransferQueueSnapshot&)>;
    // The explicit reference return matters: a deduced return type would yield a copy, and the
    // cases' edits would be lost without a compile error.
    const auto firstJob = [](TransferQueueSnapshot& s) -> TransferJob& {
        return s.jobs[0];
    };
    const auto breakFirstJob = [](TransferQueueSnapshot& s) {
        s.jobs[0].remotePath.clear();
    };
    // Breaks the second instance, so a check that stopped after the first would miss it. A name of
    // one space is expected to count as empty.
    const auto breakProfile = [](TransferQueueSnapshot& s) {
        s.instances[1].profile.name = " ";
    };
    const std::string invalidSnapshot = "TransferQueueError.invalidSnapshot";
    const std::string invalidProgress = "TransferQueueError.invalidProgress";
    const std::string invalidName = "DestinationPublicationError.invalidFileName";

    // Each row holds a case name, the change to make and the expected text. Rows that capture by
    // reference use the helpers above, which outlive the table.
    const std::vector<std::tuple<std::string, Change, std::string>> cases = {
        {"valid as built", [](auto&) {}, "valid"},
        {"version 0", [](auto& s) { s.version = 0; }, "TransferQueueError.unsupportedVersion(0)"},
        {"version 2 before every other rule",
         [&](auto& s) {
             s.version = 2;
             // The repeated instance and the broken job would each fail on their own, yet the
             // version must be reported.
             s.instances.push_back(s.instances[0]);
             breakFirstJob(s);
         },
         "TransferQueueError.unsupportedVersion(2)"},
        {"duplicate instance with a bad profile",
         [&](auto& s) {
             // The profile is broken before copying, so both copies are bad and share an ID. The
             // duplicate must win over the empty name.
             breakProfile(s);
             s.instances.push_back(s.instances[1]);
         },
         "TransferQueueError.duplicateID"},
        {"duplicate job", [](auto& s) { s.jobs.push_back(s.jobs[1]); }, "TransferQueueError.duplicateID"},
        {"bad profile before a bad job",
         [&](auto& s) {
             breakFirstJob(s);
             breakProfile(s);
         },
         "ConnectionValidationError.emptyName"},
        {"limit 0", [](auto& s) { s.instances[0].maximumConcurrentTransfers = 0; },
         "TransferQueueError.invalidConcurrencyLimit"},
        {"limit 17", [](auto& s) { s.instances[1].maximumConcurrentTransfers = 17; },
         "TransferQueueError.invalidConcurrencyLimit"},
        {"job of a missing instance", [](auto& s) { s.jobs[1].connectionInstanceID = UUID::random(); },
         "TransferQueueError.instanceNotFound"},
        {"jobs without instances", [](auto& s) { s.instances.clear(); },
         "TransferQueueError.instanceNotFound"},
        {"empty remote path", breakFirstJob, invalidSnapshot},
        {"NUL in remote path", [&](auto& s) { firstJob(s).remotePath = std::string("/a\0b", 4); },
         invalidSnapshot},
        {"root remote path", [&](auto& s) { firstJob(s).remotePath = "/"; }, "valid"},
        {"folder not a file URL",
         [&](auto& s) { firstJob(s).destination.directory = *URL::parse("https://example.com/d/"); },
         invalidSnapshot},
        {"empty name", [&](auto& s) { firstJob(s).destination.preferredFileName = ""; }, invalidName},
        {"dot name", [&](auto& s) { firstJob(s).destination.preferredFileName = "."; }, invalidName},
        {"dot-dot name", [&](auto& s) { firstJob(s).destination.preferredFileName = ".."; }, invalidName},
        {"name with separator", [&](auto& s) { firstJob(s).destination.preferredFileName = "a/b"; },
         invalidName},
        {"name with NUL",
         [&](auto& s) { firstJob(s).destination.preferredFileName = std::string("a\0b", 3); }, invalidName},
        {"name of 249 bytes",
         [&](auto& s) { firstJob(s).destination.preferredFileName = std::string(249, 'n'); },
         "DestinationPublicationError.fileNameTooLong"},
        {"name of 248 bytes",
         [&](auto& s) { firstJob(s).destination.preferredFileName = std::string(248, 'n'); }, "valid"},
        {"bytes without a version",
         [&](auto& s) {
             // Dropping the version alone stays valid in the next case, so it is the single stored
             // byte that makes this one fail.
             firstJob(s).remoteVersion.reset();
             firstJob(s).durableByteCount = 1;
         },
         invalidProgress},
        {"no bytes and no version", [&](auto& s) { firstJob(s).remoteVersion.reset(); }, "valid"},
        {"all bytes", [&](auto& s) { firstJob(s).durableByteCount = 1000; }, "valid"},
        {"one byte too many", [&](auto& s) { firstJob(s).durableByteCount = 1001; }, invalidProgress},
        {"retry infinitely far away",
         [&](auto& s) {
             // Infinity is refused while the largest finite double is accepted below, so the rule
             // is about being finite, not about a latest date.
             firstJob(s).state = TransferState::waitingToRetry(Date{std::numeric_limits<double>::infinity()},
                                                               RetryReason::stalled);
         },
         invalidSnapshot},
        {"retry at no time",
         [&](auto& s) {
             // NaN compares false with every number, so a plain range comparison could let it
             // through; it needs its own case.
             firstJob(s).state = TransferState::waitingToRetry(Date{std::nan("")}, RetryReason::stalled);
         },
         invalidSnapshot},
        {"retry at the most distant finite date",
         [&](auto& s) {
             firstJob(s).state = TransferState::waitingToRetry(Date{std::numeric_limits<double>::max()},
                                                               RetryReason::stalled);
         },
         "valid"},
        {"completed with bytes missing",
         [&](auto& s) {
             // 999 of 1000 bytes is acceptable progress, so the error must come from the completed
             // state and not from the byte count.
             firstJob(s).durableByteCount = 999;
             firstJob(s).state = TransferState::completed(URL::fileURL("/d/a"));
         },
         invalidSnapshot},
        {"completed without a version",
         [&](auto& s) {
             // The byte count is left alone, because bytes without a version would give
             // invalidProgress and hide the rule tested here.
             firstJob(s).remoteVersion.reset();
             firstJob(s).state = TransferState::completed(URL::fileURL("/d/a"));
         },
         invalidSnapshot},
        {"completed elsewhere than a file URL",
         [&](auto& s) {
             // All 1000 bytes are present, so the web address is the only thing wrong.
             firstJob(s).durableByteCount = 1000;
             firstJob(s).state = TransferState::completed(*URL::parse("https://example.com/a"));
         },
         invalidSnapshot},
        {"completed with every byte",
         [&](auto& s) {
             firstJob(s).durableByteCount = 1000;
             firstJob(s).state = TransferState::completed(URL::fileURL("/d/a"));
         },
         "valid"},
        {"first bad job decides",
         [&](auto& s) {
             // 5000 exceeds the job's 1000 bytes. Looking up the instances of all jobs in a
             // separate earlier pass would report instanceNotFound instead.
             s.jobs[0].durableByteCount = 5000;
             s.jobs[1].connectionInstanceID = UUID::random();
         },
         invalidProgress},
        {"all rules of one job before the next",
         [&](auto& s) {
             // Checking one rule across all jobs before the next could reach the second job's
             // empty path first and give invalidSnapshot.
             s.jobs[0].destination.preferredFileName = "";
             s.jobs[1].remotePath = "";
         },
         invalidName},
    };
    for (const auto& [name, change, expected] : cases) {
        // A new snapshot for each case keeps one change from leaking into the next.
        TransferQueueSnapshot snapshot = validSnapshot();
        change(snapshot);
        EXPECT_EQ(validationResult(snapshot), expected) << name;
    }
}

TEST(TransferQueueSnapshot, EmptyQueueHasExactlyItsThreeKeys) {
    // Comparing the whole text catches an added key, a missing one, a changed order or added
    // spacing.
    EXPECT_EQ(json::serialize(toJson(TransferQueueSnapshot::empty())),
              R"({"instances":[],"jobs":[],"version":1})");
    EXPECT_EQ(validationResult(TransferQueueSnapshot::empty()), "valid");
}

// Reading and validating are separate steps: a missing or mistyped key fails here, while an
// unknown version is read as it is and refused only by validation.
TEST(TransferQueueSnapshot, ReadingNeedsTheThreeKeysButNotAKnownVersion) {
    const TransferQueueSnapshot snapshot = validSnapshot();
    Json encoded = toJson(snapshot);
    // Going through text, not just the Json value, also covers what serializing and parsing do to
    // the values.
    EXPECT_EQ(transferQueueSnapshotFromJson(json::parse(json::serialize(encoded))), snapshot);

    for (const char* key : {"instances", "jobs", "version"}) {
        // Each fault gets its own copy, so exactly one key is wrong at a time.
        Json missing = encoded;
        missing.erase(key);
        EXPECT_THROW(transferQueueSnapshotFromJson(missing), JsonDecodingError) << key;
        Json wrongType = encoded;
        // A string is wrong for all three keys, as two hold arrays and one a number.
        wrongType[key] = "text";
        EXPECT_THROW(transferQueueSnapshotFromJson(wrongType), JsonDecodingError) << key;
    }
    Json extra = encoded;
    extra["comment"] = "ignored";
    // Version 2 must survive reading unchanged, so that validation can name the number it refuses.
    extra["version"] = 2;
    const TransferQueueSnapshot read = transferQueueSnapshotFromJson(extra);
    EXPECT_EQ(read.version, 2);
    EXPECT_EQ(read.jobs, snapshot.jobs);
}

TEST(TransferQueueSnapshot, EqualityIsOrderSensitive) {
    const TransferQueueSnapshot snapshot = validSnapshot();
    TransferQueueSnapshot reordered = snapshot;
    std::swap(reordered.jobs[0], reordered.jobs[1]);
    EXPECT_NE(reordered, snapshot);
    // Restores the job order, so the second comparison differs by the instances alone.
    reordered = snapshot;
    std::swap(reordered.instances[0], reordered.instances[1]);
    EXPECT_NE(reordered, snapshot);
}

} // namespace
} // namespace quillmere
