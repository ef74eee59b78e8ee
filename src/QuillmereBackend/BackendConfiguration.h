#pragma once

#include "QuillmereCore/Json.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// How this copy of the application was distributed; coded as its text.
enum class DistributionChannel { appStore, direct };

// "app-store" or "direct".
std::string_view distributionChannelText(DistributionChannel channel);
// Exactly "app-store" or "direct", letter case included; anything else gives none.
std::optional<DistributionChannel> distributionChannelFromText(std::string_view text);
// The channel an application's build setting names: "direct" is direct, every other text the store.
DistributionChannel distributionChannelForBuildValue(std::string_view text);
Json toJson(DistributionChannel channel);
// Throws JsonDecodingError for anything but one of the two texts.
DistributionChannel distributionChannelFromJson(const Json& json);

// Where the service is and how the client headers are named ("<headerPrefix>-Bundle-ID" …).
struct BackendConfiguration {
    static constexpr std::string_view standardHeaderPrefix = "X-Quillmere";

    // Throws std::invalid_argument unless the base address is an absolute https address with a host (or a
    // plain http address on 127.0.0.1, which only tests give), without user information, query or fragment.
    BackendConfiguration(std::string baseURL, std::string headerPrefix);

    const std::string& baseURL() const { return baseURL_; }
    const std::string& headerPrefix() const { return headerPrefix_; }
    // "https", or "http" for the loopback address.
    std::string scheme() const;

    // The application's configuration, made once on first use: the https address the program was built
    // with, whatever the environment says. Whoever sets a user's environment must not be able to send the
    // account's token and the diagnostic archives elsewhere, or unencrypted.
    static BackendConfiguration standard();

    friend bool operator==(const BackendConfiguration&, const BackendConfiguration&) = default;

private:
    std::string baseURL_;
    std::string headerPrefix_;
};

// Who the client is: sent with every request as the client headers.
struct ClientIdentity {
    std::string bundleID;
    std::string version;
    std::string build;
    DistributionChannel channel = DistributionChannel::appStore;

    // The running application's identity, from what the build wrote into it.
    static ClientIdentity current();

    friend bool operator==(const ClientIdentity&, const ClientIdentity&) = default;
};

} // namespace quillmere
