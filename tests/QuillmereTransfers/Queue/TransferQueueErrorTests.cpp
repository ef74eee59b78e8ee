/*
 * Checks the user-facing messages of the queue's errors, their diagnostic texts, and when two
 * errors count as equal.
 */
#include "QuillmereTransfers/Queue/TransferQueueError.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using Case = TransferQueueError::Case;

// The version number is part of the error: it appears in both texts, and versions 2 and 3 compare
// unequal. Errors without a number are equal when their case is the same.
TEST(TransferQueueError, MessagesAndDiagnosticTexts) {
    const TransferQueueError version = TransferQueueError::unsupportedVersion(7);
    EXPECT_EQ(version.message(),
              "Quillmere could not apply the change because it does not recognize version 7 of "
              "the saved transfer queue. Your transfers are unaffected.");
    EXPECT_EQ(version.diagnosticText(), "TransferQueueError.unsupportedVersion(7)");
    EXPECT_EQ(TransferQueueError(Case::invalidConcurrencyLimit).message(),
              "The number of simultaneous downloads must be between 1 and 16.");
    EXPECT_EQ(TransferQueueError(Case::cancellationInProgress).diagnosticText(),
              "TransferQueueError.cancellationInProgress");
    EXPECT_NE(TransferQueueError::unsupportedVersion(2), TransferQueueError::unsupportedVersion(3));
    EXPECT_EQ(TransferQueueError(Case::jobNotFound), TransferQueueError(Case::jobNotFound));
}

} // namespace
} // namespace quillmere
