#pragma once

#include "QuillmereBackend/BackendRequest.h"
#include "QuillmereCore/DiagnosticError.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace quillmere {

// What came back from the service.
struct HTTPAnswer {
    // The HTTP status; 0 when the answer was not an HTTP answer.
    int status = 0;
    // The body of an answer with a status from 200 to 299, up to the response cap; other bodies are not read.
    std::string body;
    // Bytes of the body received, counting those beyond the cap.
    std::uint64_t bodyByteCount = 0;
    bool bodyOverCap = false;
};

// No answer arrived. The description is libcurl's text for its result code, which never names the host.
class HTTPTransferFailure : public std::exception, public DiagnosticError {
public:
    explicit HTTPTransferFailure(int curlCode);

    int curlCode() const { return curlCode_; }
    const char* what() const noexcept override { return description_.c_str(); }
    // "HTTPTransferFailure domain=libcurl code=<code>".
    std::string diagnosticText() const override;

private:
    int curlCode_;
    std::string description_;
};

// Sends one request over a libcurl easy handle of its own, made for it and cleaned up after it: no shared
// connection, cookie, cache or TLS session. Redirects are answers, never followed. With `upload` the body is
// streamed from that file (its size when it was opened), else it is the request's own body. The transfer
// ends without an answer after the time limit passes with no byte moving either way, or soon after `stop`
// is requested. Throws HTTPTransferFailure when no answer arrived.
HTTPAnswer performHTTPTransfer(const BackendRequest& request,
                               const std::optional<std::filesystem::path>& upload,
                               const TransportOptions& options, std::stop_token stop);

} // namespace quillmere
