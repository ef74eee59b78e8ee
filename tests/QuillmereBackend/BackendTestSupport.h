/*
 * Gives the backend tests a fixed client identity, a way to catch a BackendError as a value, and a
 * fixture that joins one loopback service to one log recorder. Each client() call builds a new
 * client, but they all talk to that service and write to that log, so a test can compare what was
 * sent with what was recorded.
 */
#pragma once

#include "QuillmereBackend/BackendClient.h"
#include "QuillmereBackend/BackendError.h"
#include "support/LogRecorder.h"
#include "support/LoopbackService.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace quillmere::testing {

inline ClientIdentity testIdentity(DistributionChannel channel = DistributionChannel::direct) {
    return ClientIdentity{"com.orvik.Quillmere", "1.2.3", "45", channel};
}

// The client's failure, or none when the call succeeded.
inline std::optional<BackendError> backendErrorOf(const std::function<void()>& call) {
    // Catches BackendError alone; another exception type leaves this function and fails the test
    // that made the call.
    try {
        call();
    } catch (const BackendError& error) {
        return error;
    }
    return std::nullopt;
}

// A client of the loopback service whose log lines are recorded.
struct ServiceFixture {
    LoopbackService service;
    std::shared_ptr<LogRecorder> log = LogRecorder::make();

    BackendClient client(std::optional<std::chrono::milliseconds> maximumInactivity = std::nullopt,
                         ClientIdentity identity = testIdentity(), std::string path = "") {
        TransportOptions options;
        options.maximumInactivity = maximumInactivity;
        options.schemes = "http";
        // The path is appended as given, so a test decides whether it has a leading or trailing
        // slash.
        return BackendClient(
            BackendConfiguration(service.baseURL() + path, "X-Quillmere"), std::move(identity),
            [options] { return options; }, log->logger("backend"));
    }

    // No record holds any of the texts.
    void expectLogWithout(std::initializer_list<std::string> secrets) const {
        // With no records at all this passes, so call it after the requests.
        for (const auto& record : log->records()) {
            for (const auto& secret : secrets) {
                EXPECT_EQ(record.message.find(secret), std::string::npos)
                    << "\"" << record.message << "\" holds \"" << secret << "\"";
            }
        }
    }
};

} // namespace quillmere::testing
