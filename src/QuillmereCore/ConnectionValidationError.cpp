/*
 * Turns each validation case into a sentence for the user and a fixed name for diagnostics. The
 * constructor builds the sentence once and stores it with the case, while the diagnostic text is
 * put together on request from the name alone.
 */
#include "QuillmereCore/ConnectionValidationError.h"

#include "QuillmereCore/ConnectionProfile.h"

namespace quillmere {

namespace {

std::string messageFor(ConnectionValidationError::Case errorCase) {
    using Case = ConnectionValidationError::Case;
    // With no default label, compilers can warn when a new case lacks a message; a value outside
    // the enumerators falls through to an empty string.
    switch (errorCase) {
    case Case::emptyName:
        return "This connection needs a name. Enter one, then save it again.";
    case Case::invalidHost:
        return "This connection needs a server. Enter its host name or IP address.";
    case Case::invalidPort:
        return "The port number must be between 1 and 65535. Use the default for the selected protocol "
               "unless "
               "the server uses a different one.";
    case Case::invalidUsername:
        return "This connection needs a user name. Enter the name you sign in to the server with.";
    case Case::invalidRemoteDirectory:
        return "This connection needs a folder to open on the server. Enter a single dot to use the folder "
               "the "
               "server opens in.";
    case Case::invalidConcurrencyLimit:
        // The bounds come from the profile's range constants, so the sentence, now "between 1 and
        // 16", follows any change to them.
        return "The number of simultaneous downloads must be between " +
               std::to_string(ConnectionProfile::concurrencyLimitRange.lowerBound) + " and " +
               std::to_string(ConnectionProfile::concurrencyLimitRange.upperBound) + ".";
    case Case::ftpsRequiresPassword:
        return "FTP over TLS requires password authentication.";
    }
    return {};
}

} // namespace

ConnectionValidationError::ConnectionValidationError(Case errorCase)
    : case_(errorCase), message_(messageFor(errorCase)) {}

// Returns views of string literals, which outlive the error object.
std::string_view ConnectionValidationError::caseName(Case errorCase) {
    switch (errorCase) {
    case Case::emptyName:
        return "emptyName";
    case Case::invalidHost:
        return "invalidHost";
    case Case::invalidPort:
        return "invalidPort";
    case Case::invalidUsername:
        return "invalidUsername";
    case Case::invalidRemoteDirectory:
        return "invalidRemoteDirectory";
    case Case::invalidConcurrencyLimit:
        return "invalidConcurrencyLimit";
    case Case::ftpsRequiresPassword:
        return "ftpsRequiresPassword";
    }
    return "unknown";
}

std::string ConnectionValidationError::diagnosticText() const {
    // For example, invalidPort gives "ConnectionValidationError.invalidPort", without the user's
    // sentence.
    return "ConnectionValidationError." + std::string(caseName(case_));
}

} // namespace quillmere
