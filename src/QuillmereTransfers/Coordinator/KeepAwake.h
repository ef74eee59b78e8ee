#pragma once

#include <memory>
#include <string_view>

namespace quillmere {

// Keeps the computer from sleeping while it exists; ending it (destruction) releases the hold exactly once.
class KeepAwakeActivity {
public:
    virtual ~KeepAwakeActivity() = default;
};

// The platform service that keeps the computer awake while downloads are outstanding.
class KeepAwake {
public:
    virtual ~KeepAwake() = default;
    // Never fails: where the service is unreachable the returned activity holds nothing.
    virtual std::unique_ptr<KeepAwakeActivity> begin(std::string_view reason) = 0;

    // Holds nothing; for builds and tests without a power service.
    static std::shared_ptr<KeepAwake> none();
};

} // namespace quillmere
