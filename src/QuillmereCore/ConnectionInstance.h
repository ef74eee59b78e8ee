#pragma once

#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereCore/Json.h"
#include "QuillmereCore/UUID.h"

#include <cstdint>
#include <string_view>

namespace quillmere {

// The connection of one window: the profile it was opened with and that window's own download limit.
// The limit is kept as set; the transfer queue decides which values it accepts.
struct ConnectionInstance {
    UUID id;
    ConnectionProfile profile;
    std::int64_t maximumConcurrentTransfers = ConcurrencyLimit::lowerBound;

    ConnectionInstance() = default;
    // Starts with the profile's concurrency limit.
    ConnectionInstance(UUID id, ConnectionProfile profile);
    ConnectionInstance(UUID id, ConnectionProfile profile, std::int64_t maximumConcurrentTransfers);

    friend bool operator==(const ConnectionInstance&, const ConnectionInstance&) = default;
};

Json toJson(const ConnectionInstance& instance);
ConnectionInstance connectionInstanceFromJson(const Json& value, std::string_view context = "");

} // namespace quillmere
