/*
 * Builds a window's connection and carries it to and from JSON, with the window's limit stored
 * beside the profile's own.
 */
#include "QuillmereCore/ConnectionInstance.h"

namespace quillmere {

// The limit must read `this->profile`: the parameter has already been moved from, because
// `profile` is declared before the limit and so is initialised first.
ConnectionInstance::ConnectionInstance(UUID id, ConnectionProfile profile)
    : id(id), profile(std::move(profile)), maximumConcurrentTransfers(this->profile.concurrencyLimit) {}

ConnectionInstance::ConnectionInstance(UUID id, ConnectionProfile profile,
                                       std::int64_t maximumConcurrentTransfers)
    : id(id), profile(std::move(profile)), maximumConcurrentTransfers(maximumConcurrentTransfers) {}

Json toJson(const ConnectionInstance& instance) {
    Json object = Json::object();
    object["id"] = json::encodeUUID(instance.id);
    object["profile"] = toJson(instance.profile);
    object["maximumConcurrentTransfers"] = instance.maximumConcurrentTransfers;
    return object;
}

ConnectionInstance connectionInstanceFromJson(const Json& value, std::string_view context) {
    json::expectObject(value, context);
    auto id = json::field(value, "id", json::decodeUUID);
    auto profile = json::field(value, "profile", connectionProfileFromJson);
    auto limit = json::field(value, "maximumConcurrentTransfers", json::decodeInt64);
    // The three-argument constructor keeps the window's stored limit; the shorter one would reset
    // it to the profile's.
    return ConnectionInstance(id, std::move(profile), limit);
}

} // namespace quillmere
