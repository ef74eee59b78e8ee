/*
 * Builds a password profile for a test server and lists its folder on a separate thread, so the
 * test's own thread stays free to run the event loop.
 */
#include "support/ui/LoopbackConnections.h"

#include "QuillmereCore/ConnectionCredential.h"

#include <chrono>

namespace quillmere::testing {

ConnectionProfile loopbackProfile(QuillmereModel& model, ConnectionProtocol protocol, TestServer server,
                                  std::string name) {
    const TestServers& servers = TestServers::get();
    ConnectionProfile profile = ConnectionProfile::make(
        UUID::random(), std::move(name), servers.host(), servers.port(server), servers.user(server), protocol,
        AuthenticationMethod::password, UUID::random(), servers.remoteRoot(server), 2);
    // Stored under the id the profile carries, which links the two.
    model.credentials()->save(ConnectionCredential::password(servers.password()), profile.credentialID);
    return profile;
}

std::future<std::size_t> listOnEngineThread(const QuillmereModel& model, const ConnectionProfile& profile) {
    // The connector and the profile are captured by value, so the thread uses neither the model
    // nor the caller's profile.
    return std::async(std::launch::async, [connector = model.connector(), profile] {
        const auto session = connector(profile, {});
        const std::size_t count = session->listDirectory(profile.defaultRemoteDirectory).size();
        session->close();
        return count;
    });
}

bool isReady(const std::future<std::size_t>& result) {
    // A wait of zero only polls.
    return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

} // namespace quillmere::testing
