/*
 * Hands the model the same fake objects the test holds, by shared pointer, so the test sees what
 * the model does and can steer it while it runs.
 */
#include "ModelTestServices.h"

namespace quillmere::testing {

QuillmereModel::Services ModelTestServices::services() const {
    QuillmereModel::Services services;
    services.dataDirectory = folder.path();
    services.synchronizeConnections = false;
    services.alerts = alerts;
    services.keychain = keychain;
    services.defaults = defaults;
    services.clock = clock;
    services.sleeper = sleeper;
    services.keepAwake = keepAwake;
    services.network = network;
    services.logSink = log;
    return services;
}

} // namespace quillmere::testing
