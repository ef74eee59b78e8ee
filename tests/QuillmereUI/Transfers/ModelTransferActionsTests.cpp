/*
 * Checks ModelTransferActions against a real QuillmereModel built on fake services. A call must
 * change the queue of the model's coordinator, a failed call must reach the model's error message
 * and the log, and a successful one must show in the published transfers. The tests run the
 * returned task to its end with runToEnd before they look at the results.
 */
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/Transfers/ModelTransferActions.h"
#include "support/ui/ModelTestServices.h"
#include "support/ui/RunTask.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::runToEnd;

ConnectionProfile profile() {
    ConnectionProfile made;
    made.id = UUID::random();
    made.name = "Server";
    made.host = "127.0.0.1";
    made.username = "user";
    return made;
}

TEST(ModelTransferActions, ChangesTheQueueOfTheModelsCoordinator) {
    testing::ModelTestServices fakes;
    QuillmereModel model(fakes.services());
    ASSERT_TRUE(model.coordinator());
    const UUID instance = UUID::random();
    model.coordinator()->queue().addInstance(ConnectionInstance(instance, profile(), 3));
    ModelTransferActions actions(model);

    // The instance was added with a limit of 3, so a 6 in the snapshot can only come from this
    // call.
    runToEnd(actions.setConcurrencyLimit(6, instance));

    EXPECT_EQ(model.coordinator()->queue().snapshot().instances.front().maximumConcurrentTransfers, 6);
    EXPECT_FALSE(model.errorMessage());
}

TEST(ModelTransferActions, AFailedCallIsLoggedAndShownInTheApplicationAlert) {
    testing::ModelTestServices fakes;
    QuillmereModel model(fakes.services());
    ModelTransferActions actions(model);

    // No job was added to the queue, so a random ID names nothing there and the pause has to fail.
    runToEnd(actions.pause(UUID::random()));

    ASSERT_TRUE(model.errorMessage());
    EXPECT_FALSE(model.errorMessage()->empty());
    EXPECT_EQ(fakes.log->messages(LogLevel::error, "User operation failed").size(), 1u);
}

TEST(ModelTransferActions, ASuccessIsPublishedAtOnce) {
    testing::ModelTestServices fakes;
    QuillmereModel model(fakes.services());
    const UUID instance = UUID::random();
    model.coordinator()->queue().addInstance(ConnectionInstance(instance, profile(), 3));
    ModelTransferActions actions(model);

    runToEnd(actions.setConcurrencyLimit(5, instance));

    // No refresh loop runs here: the operation's own refresh published the queue.
    ASSERT_EQ(model.transfers().instances.size(), 1u);
    EXPECT_EQ(model.transfers().instances.front().maximumConcurrentTransfers, 5);
}

} // namespace
} // namespace quillmere
