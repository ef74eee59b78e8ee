/*
 * Remembers for the life of the process what each server endpoint has shown about its commands, so
 * that every user of the shared instance profits from it. Entries are made by the first record or
 * mark for an endpoint, while lookups leave the map as it is. One mutex guards the map, and keys
 * are built before it is taken.
 */
#include "QuillmereFTPS/FTPSServerCapabilities.h"

namespace quillmere {

FTPSServerCapabilities& FTPSServerCapabilities::shared() {
    static FTPSServerCapabilities instance;
    return instance;
}

// Host "files" and port 21 give the protocol's raw value followed by "|files|21". Nothing else of
// the profile goes in, so profiles that differ only elsewhere share an entry.
std::string FTPSServerCapabilities::endpointKey(const ConnectionProfile& profile) {
    std::string key(rawValue(profile.connectionProtocol));
    key += '|';
    key += profile.host;
    key += '|';
    key += std::to_string(profile.port);
    return key;
}

bool FTPSServerCapabilities::hasAskedForFeatures(const ConnectionProfile& profile) const {
    const std::string key = endpointKey(profile);
    const std::lock_guard lock(mutex_);
    const auto found = endpoints_.find(key);
    // An entry alone proves nothing, since markRefused() and markNoted() create one too.
    return found != endpoints_.end() && found->second.askedForFeatures;
}

void FTPSServerCapabilities::recordFeatures(std::optional<std::set<std::string>> features,
                                            const ConnectionProfile& profile) {
    std::string key = endpointKey(profile);
    const std::lock_guard lock(mutex_);
    Endpoint& entry = endpoints_[std::move(key)];
    // Replaces an earlier list but keeps the refusals. Without a value the list stays unknown, yet
    // the question counts as asked.
    entry.features = std::move(features);
    entry.askedForFeatures = true;
}

bool FTPSServerCapabilities::isRefused(std::string_view command, const ConnectionProfile& profile) const {
    const std::string key = endpointKey(profile);
    const std::lock_guard lock(mutex_);
    const auto found = endpoints_.find(key);
    if (found == endpoints_.end()) {
        return false;
    }
    const Endpoint& entry = found->second;
    // A recorded refusal outweighs the feature list, even if the list names the command.
    if (entry.refused.contains(std::string(command))) {
        return true;
    }
    if (entry.features) {
        // An empty list refuses every command, whereas a missing list refuses none.
        return !entry.features->contains(std::string(command));
    }
    return false;
}

void FTPSServerCapabilities::markRefused(std::string_view command, const ConnectionProfile& profile) {
    std::string key = endpointKey(profile);
    const std::lock_guard lock(mutex_);
    endpoints_[std::move(key)].refused.emplace(command);
}

bool FTPSServerCapabilities::markNoted(std::string_view note, const ConnectionProfile& profile) {
    std::string key = endpointKey(profile);
    const std::lock_guard lock(mutex_);
    // True only the first time this note is recorded for the endpoint.
    return endpoints_[std::move(key)].noted.emplace(note).second;
}

std::optional<FTPSServerCapabilities::Endpoint>
FTPSServerCapabilities::endpoint(const ConnectionProfile& profile) const {
    const std::string key = endpointKey(profile);
    const std::lock_guard lock(mutex_);
    const auto found = endpoints_.find(key);
    if (found == endpoints_.end()) {
        return std::nullopt;
    }
    // Copied while the lock is held, so later changes do not reach the caller's copy.
    return found->second;
}

} // namespace quillmere
