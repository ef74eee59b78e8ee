/*
 * Fixes the stored JSON form of each transfer state and the rules for reading it back. A state is
 * an object with one key that names the case, and its value is an object holding the payload.
 * Other tests cover the input that must be refused, which states have an active attempt, and the
 * names under which retry reasons and issues are stored.
 */
#include "QuillmereTransfers/Job/TransferState.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

// The stored texts below repeat this UUID in the same upper-case form, so both must change
// together.
const UUID attempt = *UUID::parse("0F8E6C1A-3B2D-4E5F-8A9B-0C1D2E3F4A5B");

TEST(TransferState, EachCaseHasItsStoredForm) {
    const std::pair<TransferState, std::string> cases[] = {
        {TransferState::queued(), R"({"queued":{}})"},
        {TransferState::transferring(attempt),
         R"({"transferring":{"attemptID":"0F8E6C1A-3B2D-4E5F-8A9B-0C1D2E3F4A5B"}})"},
        {TransferState::waitingToRetry(Date{12.5}, RetryReason::stalled),
         R"({"waitingToRetry":{"at":12.5,"reason":"stalled"}})"},
        {TransferState::pausing(attempt),
         R"({"pausing":{"attemptID":"0F8E6C1A-3B2D-4E5F-8A9B-0C1D2E3F4A5B"}})"},
        {TransferState::paused(), R"({"paused":{}})"},
        {TransferState::removing(attempt),
         R"({"removing":{"attemptID":"0F8E6C1A-3B2D-4E5F-8A9B-0C1D2E3F4A5B"}})"},
        {TransferState::needsAttention(TransferIssue::diskFull), R"({"needsAttention":{"_0":"diskFull"}})"},
        {TransferState::completed(URL::fileURL("/tmp/a b.pdf")),
         R"({"completed":{"destination":"file:///tmp/a%20b.pdf"}})"},
    };
    for (const auto& [state, text] : cases) {
        // Compares text exactly, so the order of keys and the absence of spaces count as part of
        // the form. The next check reads the same text back.
        EXPECT_EQ(json::serialize(toJson(state)), text);
        EXPECT_EQ(transferStateFromJson(json::parse(text)), state) << text;
    }
}

TEST(TransferState, ReadingNeedsExactlyOneCaseKey) {
    // Returns the detail of the decoding error, or an empty text when reading succeeds. The
    // searches below then find nothing, so input accepted by mistake fails the test.
    const auto decodingError = [](const std::string& text) -> std::string {
        try {
            transferStateFromJson(json::parse(text));
        } catch (const JsonDecodingError& error) {
            return error.detail();
        }
        return "";
    };
    EXPECT_NE(decodingError(R"({})").find("Invalid number of keys found, expected one."), std::string::npos);
    EXPECT_NE(
        decodingError(R"({"queued":{},"paused":{}})").find("Invalid number of keys found, expected one."),
        std::string::npos);
    // An unknown case name counts as no key at all, so it gives the same error as the empty
    // object.
    EXPECT_NE(decodingError(R"({"running":{}})").find("Invalid number of keys found, expected one."),
              std::string::npos);
    // Keys that name no case do not count.
    EXPECT_EQ(transferStateFromJson(json::parse(R"({"paused":{"ignored":1},"extra":true})")),
              TransferState::paused());

    // Every entry is well-formed JSON, so what must be refused is its shape or its values, not its
    // syntax.
    const char* malformed[] = {
        R"({"queued":true})",     // payload must be an object, also without fields
        R"({"transferring":{}})", // missing attempt
        R"({"transferring":{"attemptID":"nope"}})",
        R"({"waitingToRetry":{"at":"soon","reason":"stalled"}})",
        R"({"waitingToRetry":{"at":1,"reason":"bored"}})", // reason names no case
        R"({"needsAttention":{"_0":"unknownIssue"}})",
        R"({"completed":{"destination":"not a url"}})",
        R"([])",
    };
    for (const char* text : malformed) {
        EXPECT_THROW(transferStateFromJson(json::parse(text)), JsonDecodingError) << text;
    }
}

TEST(TransferState, ActiveAttemptsAndPayloads) {
    EXPECT_EQ(TransferState::transferring(attempt).activeAttemptID(), attempt);
    EXPECT_EQ(TransferState::pausing(attempt).activeAttemptID(), attempt);
    EXPECT_EQ(TransferState::removing(attempt).activeAttemptID(), attempt);
    EXPECT_FALSE(TransferState::queued().hasActiveAttempt());
    // An interrupted removal is stored as an issue without an attempt ID, so it must not count as
    // active even though removing does.
    EXPECT_FALSE(TransferState::needsAttention(TransferIssue::interruptedRemoval).hasActiveAttempt());
    EXPECT_TRUE(TransferState::needsAttention(TransferIssue::interruptedRemoval).isInterruptedRemoval());
    EXPECT_FALSE(TransferState::needsAttention(TransferIssue::diskFull).isInterruptedRemoval());
    // Equal only with equal payloads, dates exactly.
    EXPECT_NE(TransferState::transferring(attempt), TransferState::pausing(attempt));
    // The dates differ by 1e-10, far more than the spacing of doubles near 1, about 2.2e-16. They
    // are distinct values, and a comparison with a tolerance would wrongly treat them as equal.
    EXPECT_NE(TransferState::waitingToRetry(Date{1.0}, RetryReason::stalled),
              TransferState::waitingToRetry(Date{1.0000000001}, RetryReason::stalled));
    EXPECT_NE(TransferState::queued(), TransferState::paused());
}

TEST(TransferState, ReasonsAndIssuesAreStoredByCaseName) {
    // Walks the full list, so a reason added to it is checked without a change here.
    for (RetryReason reason : allRetryReasons) {
        EXPECT_EQ(retryReasonFromRawValue(rawValue(reason)), reason);
    }
    for (TransferIssue issue : allTransferIssues) {
        EXPECT_EQ(transferIssueFromRawValue(rawValue(issue)), issue);
    }
    // The loops would still pass if both directions agreed on a wrong name; the literal names here
    // pin the stored text.
    EXPECT_EQ(retryReasonFromRawValue("connectionLost"), RetryReason::connectionLost);
    EXPECT_EQ(rawValue(TransferIssue::interruptedRemoval), "interruptedRemoval");
    // Matching is case-sensitive: a capital C is enough to name no reason.
    EXPECT_EQ(retryReasonFromRawValue("ConnectionLost"), std::nullopt);
    EXPECT_EQ(transferIssueFromRawValue(""), std::nullopt);
}

} // namespace
} // namespace quillmere
