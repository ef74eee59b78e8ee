/*
 * Checks the two texts of a download error, the short diagnostic one and the message for the user,
 * and that equality and hashing go by the error's case.
 */
#include "QuillmereTransfers/Job/DownloadError.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

TEST(DownloadErrorTests, DiagnosticTextNamesOnlyTheCase) {
    for (const DownloadError::Case errorCase : DownloadError::allCases) {
        const DownloadError error(errorCase);
        EXPECT_EQ(error.diagnosticText(), "DownloadError." + std::string(DownloadError::caseName(errorCase)));
        // An empty message would be found at position 0, so this check also fails for a case
        // without a message.
        EXPECT_EQ(error.diagnosticText().find(error.message()), std::string::npos);
        EXPECT_FALSE(error.message().empty());
    }
    // Spelled out because the loop takes its expected text from caseName itself and would not
    // notice a changed name.
    EXPECT_EQ(DownloadError::insufficientSpace().diagnosticText(), "DownloadError.insufficientSpace");
    EXPECT_EQ(DownloadError::stagingChanged().diagnosticText(), "DownloadError.stagingChanged");
}

TEST(DownloadErrorTests, LimitMessagesCarryPlainNumbers) {
    // The limits are written without digit grouping, 50000 rather than 50,000.
    EXPECT_STREQ(
        DownloadError::tooManyEntries().what(),
        "This folder holds more than 50000 items, which is more than Quillmere will download in one job. "
        "Download its subfolders separately.");
    EXPECT_NE(std::string(DownloadError::folderTooDeep().what()).find("more than 32 levels deep"),
              std::string::npos);
    EXPECT_NE(std::string(DownloadError::pathTooLong().what()).find("than Linux allows (1023 bytes)"),
              std::string::npos);
    EXPECT_STREQ(DownloadError::sourceChanged().what(),
                 "The remote source changed. Use Restart to download the new version safely.");
}

TEST(DownloadErrorTests, EqualityFollowsTheCase) {
    // The named factory and the constructor must give equal errors.
    EXPECT_EQ(DownloadError::incompleteFile(), DownloadError(DownloadError::Case::incompleteFile));
    EXPECT_NE(DownloadError::incompleteFile(), DownloadError::sourceChanged());
    EXPECT_NE(std::hash<DownloadError>{}(DownloadError::incompleteFile()),
              std::hash<DownloadError>{}(DownloadError::sourceChanged()));
}

} // namespace
} // namespace quillmere
