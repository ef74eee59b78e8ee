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
// once is not sent to it again, FEAT is asked once per server, and what the log says of a server's limits is
// said once. Servers are told apart by protocol, host
// (as stored) and port; the user name plays no part. Entries are only ever added to.
class FTPSServerCapabilities {
public:
    struct Endpoint {
        // Commands the server refused ("MLST", "SIZE", "MDTM").
        std::set<std::string> refused;
        // Upper-case feature names of its FEAT reply; none while unknown or when the reply was unusable.
        std::optional<std::set<std::string>> features;
        bool askedForFeatures = false;
        // Notes on the server that have been logged.
        std::set<std::string> noted;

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

    // Records `note` for the server; true the first time only, so that the caller logs it once per server.
    bool markNoted(std::string_view note, const ConnectionProfile& profile);

    // A copy of the server's entry, none before anything was recorded for it.
    std::optional<Endpoint> endpoint(const ConnectionProfile& profile) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Endpoint, std::less<>> endpoints_;
};

} // namespace quillmere
