#include "QuillmereTransfers/Job/DeniedItemError.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

// The user reads which item to change on the server; the log keeps the refusal without the path.
TEST(DeniedItemError, NamesTheItemToTheUserAndNeverToTheLog) {
    const DeniedItemError error(RemoteError::permissionDenied(), "docs/caf\u00E9 plan.txt");
    EXPECT_STREQ(error.what(),
                 "The server denied access to \u201Cdocs/caf\u00E9 plan.txt\u201D in this download. "
                 "Change its permissions on the server, or download the items beside it.");
    EXPECT_EQ(error.diagnosticText(), "RemoteError.permissionDenied");
    EXPECT_EQ(error.refusal(), RemoteError::permissionDenied());
    EXPECT_EQ(error.itemPath(), "docs/caf\u00E9 plan.txt");
}

} // namespace
} // namespace quillmere
