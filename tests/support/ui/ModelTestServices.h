#pragma once

#include "FakeNetworkMonitor.h"
#include "FakeSleeper.h"
#include "FakeTransferAlerts.h"
#include "QuillmereCore/Clock.h"
#include "QuillmereCore/UserDefaults.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "support/FakeKeepAwake.h"
#include "support/InMemoryKeychainBackend.h"
#include "support/LogRecorder.h"
#include "support/TemporaryDirectory.h"

#include <filesystem>
#include <memory>

namespace quillmere::testing {

// Everything a QuillmereModel needs, as fakes a test can read and steer: a private data folder, preferences
// and a keyring in memory, a manual clock with its sleeper, keep-awake and alerts that record, a network
// monitor the test drives, and a log recorder for every logger of the model and its coordinator.
//
//     ModelTestServices fakes;
//     fakes.defaults->set("keepAwake", false);
//     QuillmereModel model(fakes.services());
struct ModelTestServices {
    TemporaryDirectory folder{"quillmere-model-"};
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<InMemoryKeychainBackend> keychain = std::make_shared<InMemoryKeychainBackend>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>(clock);
    std::shared_ptr<FakeKeepAwake> keepAwake = std::make_shared<FakeKeepAwake>();
    std::shared_ptr<FakeTransferAlerts> alerts = std::make_shared<FakeTransferAlerts>();
    std::shared_ptr<FakeNetworkMonitor> network = std::make_shared<FakeNetworkMonitor>();
    std::shared_ptr<LogRecorder> log = LogRecorder::make();

    // The data folder is `folder` itself; no connector, worker or queue store is injected and the connections
    // are not synchronised.
    QuillmereModel::Services services() const;
    const std::filesystem::path& dataFolder() const { return folder.path(); }
};

} // namespace quillmere::testing
