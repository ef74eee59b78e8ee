#pragma once

#include "QuillmereCore/DiagnosticError.h"

#include <exception>
#include <string>

namespace quillmere {

// The one failure of the service client: the service refused (an HTTP status outside 200 to 299, a refused
// redirect included), no answer came (the transport's own description), or the answer could not be read.
class BackendError : public std::exception, public DiagnosticError {
public:
    enum class Kind { status, transport, invalidResponse };

    static BackendError status(int code) { return BackendError(Kind::status, code, {}); }
    static BackendError transport(std::string description) {
        return BackendError(Kind::transport, 0, std::move(description));
    }
    static BackendError invalidResponse() { return BackendError(Kind::invalidResponse, 0, {}); }

    Kind kind() const { return kind_; }
    // The HTTP status of a `status` failure; 0 otherwise.
    int statusCode() const { return statusCode_; }
    // The description of a `transport` failure; empty otherwise.
    const std::string& transportDescription() const { return transportDescription_; }

    // The user message.
    const char* what() const noexcept override { return message_.c_str(); }
    // "BackendError.status(<code>)", "BackendError.transport" (without its description, which may name the
    // host), "BackendError.invalidResponse".
    std::string diagnosticText() const override;

    friend bool operator==(const BackendError& a, const BackendError& b) {
        return a.kind_ == b.kind_ && a.statusCode_ == b.statusCode_ &&
               a.transportDescription_ == b.transportDescription_;
    }

private:
    BackendError(Kind kind, int statusCode, std::string transportDescription);

    Kind kind_;
    int statusCode_;
    std::string transportDescription_;
    std::string message_;
};

} // namespace quillmere
