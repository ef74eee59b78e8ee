#include "QuillmereBackend/BackendConfiguration.h"

#include "QuillmereBackend/ApplicationInfo.h"
#include "QuillmereBackend/BackendLoggers.h"
#include "QuillmereBackend/URLComponents.h"

#include <cstdlib>
#include <stdexcept>

namespace quillmere {

namespace {

constexpr std::string_view appStoreText = "app-store";
constexpr std::string_view directText = "direct";
constexpr std::string_view loopbackHost = "127.0.0.1";

bool isLoopbackHTTP(const URLComponents& url) {
    return url.scheme == "http" && url.host == loopbackHost;
}

bool isUsableBase(const std::optional<URLComponents>& url) {
    if (!url || !url->host || url->host->empty() || url->user || url->query || url->fragment) {
        return false;
    }
    return url->scheme == "https" || isLoopbackHTTP(*url);
}

// What the environment may set: a plain http address on 127.0.0.1 with at most a port, for tests that run
// the whole application against a local service.
bool isLoopbackOverride(const std::string& text) {
    const auto url = URLComponents::parse(text);
    return isUsableBase(url) && isLoopbackHTTP(*url) && (url->path.empty() || url->path == "/");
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
    if (!isUsableBase(URLComponents::parse(baseURL_))) {
        throw std::invalid_argument("the service's base address must be an https address with a host");
    }
}

std::string BackendConfiguration::scheme() const {
    return URLComponents::parse(baseURL_)->scheme.value_or("https");
}

BackendConfiguration BackendConfiguration::standard(std::string_view builtInURL,
                                                    const std::optional<std::string>& environmentURL,
                                                    const AppLogger& logger) {
    if (environmentURL) {
        if (isLoopbackOverride(*environmentURL)) {
            return BackendConfiguration(*environmentURL, std::string(standardHeaderPrefix));
        }
        logger.warning(std::string(serviceURLVariable) +
                       " is ignored: only a plain http address on 127.0.0.1 may replace the service address");
    }
    return BackendConfiguration(std::string(builtInURL), std::string(standardHeaderPrefix));
}

BackendConfiguration BackendConfiguration::standard() {
    static const BackendConfiguration configuration = [] {
        const char* environment = std::getenv(std::string(serviceURLVariable).c_str());
        return standard(applicationInfo::serviceURL,
                        environment ? std::optional<std::string>(environment) : std::nullopt,
                        backendLogger());
    }();
    return configuration;
}

ClientIdentity ClientIdentity::current() {
    return {std::string(applicationInfo::bundleID), std::string(applicationInfo::version),
            std::string(applicationInfo::build),
            distributionChannelForBuildValue(applicationInfo::distributionChannel)};
}

} // namespace quillmere
