/*
 * Gives every failure of the service client two texts: a message for the user, composed once at
 * construction, and a short diagnostic form built on request. Both switch on the kind; only the
 * user message includes the transport's description.
 */
#include "QuillmereBackend/BackendError.h"

namespace quillmere {

namespace {

std::string statusMessage(int code) {
    switch (code) {
    case 401:
        return "Your sign-in expired. Sign in with Apple again.";
    case 403:
        return "This is not available for this version of Quillmere.";
    case 413:
        return "The log archive is too large to send. Choose a shorter timeframe and try again.";
    case 429:
        return "Too many requests. Wait a little and try again.";
    case 503:
        return "The Quillmere service is not available right now. Try again later.";
    // A status without its own wording shows its number: 500 ends in "(HTTP 500)".
    default:
        return "The Quillmere service could not complete the request (HTTP " + std::to_string(code) + ").";
    }
}

std::string messageFor(BackendError::Kind kind, int statusCode, const std::string& transportDescription) {
    switch (kind) {
    case BackendError::Kind::status:
        return statusMessage(statusCode);
    case BackendError::Kind::transport:
        return "Could not reach the Quillmere service: " + transportDescription;
    // Leaves the switch for the shared return below, which also gives the function a result on
    // every path.
    case BackendError::Kind::invalidResponse:
        break;
    }
    return "The Quillmere service gave an answer this version does not understand.";
}

} // namespace

// Members are initialized in declaration order, so message_ must stay declared last: it reads the
// other three. The parameter is already moved from by then, hence the use of
// transportDescription_.
BackendError::BackendError(Kind kind, int statusCode, std::string transportDescription)
    : kind_(kind), statusCode_(statusCode), transportDescription_(std::move(transportDescription)),
      message_(messageFor(kind_, statusCode_, transportDescription_)) {}

std::string BackendError::diagnosticText() const {
    switch (kind_) {
    case Kind::status:
        return "BackendError.status(" + std::to_string(statusCode_) + ")";
    case Kind::transport:
        return "BackendError.transport";
    case Kind::invalidResponse:
        break;
    }
    return "BackendError.invalidResponse";
}

} // namespace quillmere
