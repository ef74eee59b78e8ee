/*
 * Settles which service address the client may talk to and what it says about itself. The
 * constructor checks the base address once, and the other code, such as scheme and
 * BackendClient::makeRequest, then parses it again without checking. The distribution channel
 * converts between its enum and two fixed texts, strictly when decoding JSON and leniently when
 * reading the build's own value.
 */
#include "QuillmereBackend/BackendConfiguration.h"

#include "QuillmereBackend/ApplicationInfo.h"
#include "QuillmereBackend/URLComponents.h"

#include <stdexcept>

namespace quillmere {

namespace {

constexpr std::string_view appStoreText = "app-store";
constexpr std::string_view directText = "direct";
constexpr std::string_view loopbackHost = "127.0.0.1";

// The host must be this exact text, so "localhost" over plain http is refused.
bool isLoopbackHTTP(const URLComponents& url) {
    return url.scheme == "http" && url.host == loopbackHost;
}

// A path in the base address is accepted, since makeRequest appends its segments to it.
bool isUsableBase(const std::optional<URLComponents>& url) {
    if (!url || !url->host || url->host->empty() || url->user || url->query || url->fragment) {
        return false;
    }
    return url->scheme == "https" || isLoopbackHTTP(*url);
}

} // namespace

std::string_view distributionChannelText(DistributionChannel channel) {
    return channel == DistributionChannel::direct ? directText : appStoreText;
}

std::optional<DistributionChannel> distributionChannelFromText(std::string_view text) {
    if (text == directText) {
        return DistributionChannel::direct;
    }
    if (text == appStoreText) {
        return DistributionChannel::appStore;
    }
    return std::nullopt;
}

// Never fails: "direct" matches exactly, while "Direct" or an empty text counts as the store.
DistributionChannel distributionChannelForBuildValue(std::string_view text) {
    return text == directText ? DistributionChannel::direct : DistributionChannel::appStore;
}

Json toJson(DistributionChannel channel) {
    return std::string(distributionChannelText(channel));
}

DistributionChannel distributionChannelFromJson(const Json& json) {
    const auto channel = distributionChannelFromText(json::decodeString(json, "DistributionChannel"));
    if (!channel) {
        throw JsonDecodingError("unknown distribution channel");
    }
    return *channel;
}

BackendConfiguration::BackendConfiguration(std::string baseURL, std::string headerPrefix)
    : baseURL_(std::move(baseURL)), headerPrefix_(std::move(headerPrefix)) {
    // Checks the member, because the parameter has already been moved from.
    if (!isUsableBase(URLComponents::parse(baseURL_))) {
        throw std::invalid_argument("the service's base address must be an https address with a host");
    }
}

std::string BackendConfiguration::scheme() const {
    // The constructor let only https or http through, so the fallback is there just to unwrap the
    // optional.
    return URLComponents::parse(baseURL_)->scheme.value_or("https");
}

BackendConfiguration BackendConfiguration::standard() {
    // Initialization of a local static is thread-safe; if the constructor throws on the built-in
    // address, the next call tries again. Callers get a copy.
    static const BackendConfiguration configuration(std::string(applicationInfo::serviceURL),
                                                    std::string(standardHeaderPrefix));
    return configuration;
}

ClientIdentity ClientIdentity::current() {
    return {std::string(applicationInfo::bundleID), std::string(applicationInfo::version),
            std::string(applicationInfo::build),
            distributionChannelForBuildValue(applicationInfo::distributionChannel)};
}

} // namespace quillmere
