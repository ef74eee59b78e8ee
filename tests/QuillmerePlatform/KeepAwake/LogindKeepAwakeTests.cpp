#include "QuillmerePlatform/LogindKeepAwake.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace quillmere {
namespace {

// Points the system bus somewhere nothing listens for the duration of a test.
class UnreachableSystemBus {
public:
    UnreachableSystemBus() {
        if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
            previous_ = previous;
        }
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quillmere-test-bus", 1);
    }
    ~UnreachableSystemBus() {
        if (previous_) {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
    }

private:
    std::optional<std::string> previous_;
};

TEST(LogindKeepAwakeTest, WithoutLogindDownloadsGoOnWithAnEmptyActivity) {
    const UnreachableSystemBus bus;
    LogindKeepAwake keepAwake;
    for (int round = 0; round < 2; ++round) {
        auto activity = keepAwake.begin("Quillmere is downloading files or waiting to reconnect.");
        EXPECT_NE(activity, nullptr);
        activity.reset(); // ending an activity that holds nothing is harmless
    }
}

} // namespace
} // namespace quillmere
