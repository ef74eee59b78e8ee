/*
 * Checks that connections are opened through the right client and that a replaced connector
 * reaches both users of it. Connectors that record their name and the protocol, then throw a
 * timeout, stand in for real clients, so no network is needed. One test sends each protocol
 * through the routing connector; the other puts a single connector into the model's services and
 * opens a session directly and through a queued download.
 */
#include "QuillmereCore/RemoteError.h"
#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "QuillmereUI/AppModel/ConnectionFactory.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "support/ui/ModelTestServices.h"
#include "support/ui/RunTask.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace quillmere {
namespace {

using testing::ModelTestServices;

// A connector that notes what it was asked to open and fails like an unreachable server.
struct RecordingConnector {
    // Shared pointers, because the connectors made by named are copied and passed around. All
    // copies write to this one list under one mutex, which also lets the const methods record.
    std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();

    RemoteConnector named(std::string name) const {
        return [calls = calls, mutex = mutex, name](const ConnectionProfile& profile,
                                                    std::stop_token) -> std::shared_ptr<RemoteSession> {
            std::lock_guard lock(*mutex);
            calls->push_back(name + " " + std::string(rawValue(profile.connectionProtocol)));
            // Thrown after the call is recorded. The download test relies on this being an error
            // that makes a job wait for a retry.
            throw RemoteError::timedOut();
        };
    }
    std::vector<std::string> recorded() const {
        // The list is copied under the lock, so the caller can compare it while connectors may
        // still be adding to the original.
        std::lock_guard lock(*mutex);
        return *calls;
    }
};

TEST(ConnectionFactory, RoutesEachProfileToItsProtocolsClient) {
    const RecordingConnector recorder;
    // The first connector is for SFTP and the second for both kinds of FTPS. Three protocols
    // therefore give one sftp call and two ftps calls, in the order of allConnectionProtocols.
    const RemoteConnector connector = routingConnector({recorder.named("sftp"), recorder.named("ftps")});
    for (const ConnectionProtocol protocol : allConnectionProtocols) {
        ConnectionProfile profile = testing::makeProfile();
        profile.connectionProtocol = protocol;
        EXPECT_THROW(connector(profile, {}), RemoteError) << "the client's failure passes through";
    }
    EXPECT_EQ(recorder.recorded(),
              (std::vector<std::string>{"sftp sftp", "ftps ftpsExplicit", "ftps ftpsImplicit"}));
}

// The injected connector opens the sessions of the views and of the download engine alike.
TEST(ConnectionFactory, AnInjectedConnectorServesDownloads) {
    ModelTestServices fakes;
    const RecordingConnector recorder;
    auto services = fakes.services();
    services.connector = recorder.named("injected");
    QuillmereModel model(services);

    EXPECT_THROW(model.connector()(testing::makeProfile(), {}), RemoteError);
    EXPECT_EQ(recorder.recorded(), std::vector<std::string>{"injected sftp"});

    TransferCoordinator& coordinator = *model.coordinator();
    const auto instance = testing::makeInstance(1);
    // The instance goes in before the job, which refers to it by identifier.
    coordinator.queue().addInstance(instance);
    const auto downloads = fakes.dataFolder() / "Downloads";
    std::filesystem::create_directory(downloads);
    TransferJob job = testing::makeJob(instance.id);
    job.destination = DownloadDestination{URL::fileURL(downloads.string(), true), std::nullopt, "report.pdf"};
    coordinator.enqueue({job});
    coordinator.tick();
    // The timeout moves the job to waitingToRetry. The list then holds two calls, one from the
    // direct use above and one from the download's first attempt.
    ASSERT_TRUE(testing::waitUntil(
        [&] { return coordinator.queue().job(job.id)->state.is(TransferState::Case::waitingToRetry); }));
    EXPECT_EQ(recorder.recorded(), (std::vector<std::string>{"injected sftp", "injected sftp"}));
}

} // namespace
} // namespace quillmere
