#pragma once

#include "QuillmereCore/ConnectionProfile.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quillmere {

// What each FTP server supports, remembered for the life of the process so that a command a server refused
// once is not sent to it again and FEAT is asked once per server. Servers are told apart by protocol, host
// (as stored) and port; the user name plays no part. Entries are only ever added to.
class FTPSServerCapabilities {
public:
    struct Endpoint {
        // Commands the server refused ("MLST", "SIZE").
        std::set<std::string> refused;
        // Upper-case feature names of its FEAT reply; none while unknown or when the reply was unusable.
        std::optional<std::set<std::string>> features;
        bool askedForFeatures = false;

        friend bool operator==(const Endpoint&, const Endpoint&) = default;
    };

    // The instance every session of the process shares.
    static FTPSServerCapabilities& shared();

    // "ftpsExplicit|192.0.2.10|21".
    static std::string endpointKey(const ConnectionProfile& profile);

    FTPSServerCapabilities() = default;
    FTPSServerCapabilities(const FTPSServerCapabilities&) = delete;
    FTPSServerCapabilities& operator=(const FTPSServerCapabilities&) = delete;

    bool hasAskedForFeatures(const ConnectionProfile& profile) const;

    // Replaces the known features (none when the FEAT reply was unusable) and marks FEAT as asked.
    void recordFeatures(std::optional<std::set<std::string>> features, const ConnectionProfile& profile);

    // A command counts as refused once the server refused it, or when its FEAT reply was read and did not
    // list it. Without either, commands are tried.
    bool isRefused(std::string_view command, const ConnectionProfile& profile) const;
    void markRefused(std::string_view command, const ConnectionProfile& profile);

    // A copy of the server's entry, none before anything was recorded for it.
    std::optional<Endpoint> endpoint(const ConnectionProfile& profile) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Endpoint, std::less<>> endpoints_;
};

} // namespace quillmere
