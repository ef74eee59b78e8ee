#pragma once

#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "support/TestServers.h"
#include "support/ui/ModelTestServices.h"

#include <cstddef>
#include <future>
#include <gtest/gtest.h>
#include <string>

namespace quillmere::testing {

// A model over the kit's fakes whose own connector reaches the loopback servers (suites with FIXTURES sshd
// or ftps).
class LoopbackModelTest : public ::testing::Test {
protected:
    const TestServers& servers = TestServers::get();
    ModelTestServices fakes;
    QuillmereModel model{fakes.services()};
};

// A profile of the loopback server `server` over `protocol`, signing in with the servers' password, which is
// saved in the model's keyring under the profile's credential. The profile itself is not saved.
ConnectionProfile loopbackProfile(QuillmereModel& model, ConnectionProtocol protocol, TestServer server,
                                  std::string name = "Loopback");

// Connects with the model's connector and lists the profile's starting folder on an engine thread, as a
// browser or a download would; the number of entries, or what the connection threw.
std::future<std::size_t> listOnEngineThread(const QuillmereModel& model, const ConnectionProfile& profile);

// Whether `result` has arrived, without waiting.
bool isReady(const std::future<std::size_t>& result);

} // namespace quillmere::testing
