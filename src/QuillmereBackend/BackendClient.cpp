/*
 * Builds the requests for the web service and runs them one at a time, turning each outcome into a
 * decoded value or a BackendError. An endpoint method calls makeRequest, then the perform
 * template, which passes its typed decoder as a callback to performDecoding; that does the
 * transfer, checks the status, parses the body and writes the log lines. The client's fields are
 * only read here, so requests depend on no earlier request.
 */
#include "QuillmereBackend/BackendClient.h"

#include "QuillmereBackend/BackendError.h"
#include "QuillmereBackend/HTTPTransfer.h"
#include "QuillmereBackend/URLComponents.h"
#include "QuillmereCore/Clock.h"

namespace quillmere {

namespace {

// Splits at every slash and keeps empty pieces: "v1/account/session" gives three segments, "/v1"
// gives an empty one and "v1", and an empty path gives a single empty segment. The last piece has
// no slash after it, so substr receives npos and takes the rest.
std::vector<std::string> segmentsOf(std::string_view path) {
    std::vector<std::string> segments;
    while (true) {
        const auto slash = path.find('/');
        segments.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) {
            return segments;
        }
        path.remove_prefix(slash + 1);
    }
}

std::string elapsedText(std::chrono::nanoseconds start) {
    return durationText(continuousTimeNow() - start);
}

} // namespace

BackendClient::BackendClient(BackendConfiguration configuration, ClientIdentity identity,
                             TransportOptionsFactory transportOptions, AppLogger logger)
    : configuration_(std::move(configuration)), identity_(std::move(identity)),
      transportOptions_(std::move(transportOptions)), logger_(std::move(logger)) {}

BackendClient BackendClient::standard() {
    return standard(BackendConfiguration::standard());
}

BackendClient BackendClient::standard(BackendConfiguration configuration) {
    // The factory must be made before the next line moves the configuration away, since it reads
    // the scheme from it.
    TransportOptionsFactory transport = transportFor(configuration);
    return BackendClient(std::move(configuration), ClientIdentity::current(), std::move(transport));
}

BackendClient::TransportOptionsFactory
BackendClient::transportFor(const BackendConfiguration& configuration) {
    // The scheme is captured by value, so the factory stays valid after the configuration it came
    // from is gone.
    return [scheme = configuration.scheme()] {
        TransportOptions options;
        options.schemes = scheme;
        return options;
    };
}

BackendRequest BackendClient::makeRequest(std::string_view path, std::string_view method,
                                          const std::optional<std::string>& token) const {
    return makeRequest(segmentsOf(path), method, token);
}

BackendRequest BackendClient::makeRequest(const std::vector<std::string>& segments, std::string_view method,
                                          const std::optional<std::string>& token) const {
    // Dereferencing without a check relies on the BackendConfiguration constructor, which refuses
    // a base address that does not parse.
    URLComponents url = *URLComponents::parse(configuration_.baseURL());
    std::string path = url.path;
    // Exactly one "/" between the base address's own path and the segments.
    while (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    // With a base path of "/api/" and the segments "v1" and "account", the trimmed "/api" grows to
    // "/api/v1/account". A base path of "/" is trimmed to nothing and gives "/v1/account".
    for (const auto& segment : segments) {
        path += "/" + percentEncodedPathSegment(segment);
    }
    url.path = path;

    BackendRequest request;
    request.method = std::string(method);
    request.url = url.string();
    // The request keeps the path apart from the full URL because performDecoding logs this one,
    // which leaves the host out of the log. It is moved only now, after url.path took its copy.
    request.path = std::move(path);
    request.timeLimit = standardTimeLimit;
    const std::string& prefix = configuration_.headerPrefix();
    request.setHeader("Accept", "application/json");
    request.setHeader(prefix + "-Bundle-ID", identity_.bundleID);
    request.setHeader(prefix + "-App-Version", identity_.version);
    request.setHeader(prefix + "-Build", identity_.build);
    request.setHeader(prefix + "-Distribution", std::string(distributionChannelText(identity_.channel)));
    if (token) {
        request.setHeader("Authorization", "Bearer " + *token);
    }
    return request;
}

// The non-template half of perform: the result type is hidden behind the callback, which stores
// the decoded value in the caller's optional. It must therefore either run the callback to its end
// or throw.
void BackendClient::performDecoding(const BackendRequest& request,
                                    const std::optional<std::filesystem::path>& upload, std::stop_token stop,
                                    const std::function<void(const Json&)>& decode) const {
    const std::string method = request.method.empty() ? std::string("GET") : request.method;
    const std::string path = request.path.empty() ? std::string("?") : request.path;
    // The factory is called anew for every request, so no options object is shared between
    // transfers.
    const TransportOptions options = transportOptions_();
    const auto start = continuousTimeNow();
    logger_.debug(method + " " + path + " started");

    HTTPAnswer answer;
    try {
        answer = performHTTPTransfer(request, upload, options, std::move(stop));
    } catch (const HTTPTransferFailure& failure) {
        // The log gets the failure's diagnostic text, while its full description goes only into
        // the thrown error, where it becomes part of the user message.
        logger_.warning(method + " " + path + " got no answer after " + elapsedText(start) + "; " +
                        diagnosticText(failure));
        throw BackendError::transport(failure.what());
    }
    const std::string status = std::to_string(answer.status);
    // The status is judged before the body is looked at, so the body of a refusal is never parsed:
    // 204 goes on to decoding, 304 and 404 throw here.
    if (answer.status < 200 || answer.status > 299) {
        logger_.warning(method + " " + path + " refused: HTTP " + status + " after " + elapsedText(start));
        throw BackendError::status(answer.status);
    }
    const std::string count = std::to_string(answer.bodyByteCount);
    // A body over the cap skips parsing and counts as unreadable, even if the part received would
    // parse.
    bool readable = !answer.bodyOverCap;
    if (readable) {
        try {
            // Broken JSON and a wrong or missing field both land in the same catch, because the
            // typed decoder runs inside this try block too.
            decode(json::parse(answer.body));
        } catch (const std::exception&) {
            // What exactly could not be read stays out of the log and out of the error.
            readable = false;
        }
    }
    if (!readable) {
        logger_.error(method + " " + path + " answered HTTP " + status + " with " + count +
                      " bytes this version cannot read");
        throw BackendError::invalidResponse();
    }
    // Reached only when the callback returned normally, which is what lets perform dereference its
    // optional unchecked.
    logger_.info(method + " " + path + " finished: HTTP " + status + ", " + count + " bytes, " +
                 elapsedText(start));
}

} // namespace quillmere
