/*
 * Checks a connection profile and throws at the first rule it breaks, so the order of the checks
 * decides which error is reported when several would fail. Rules common to all protocols come
 * first. An SFTP profile is then done, while the others go on to stricter rules for text that ends
 * up in FTP URLs and commands.
 */
#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereCore/ConnectionValidationError.h"
#include "QuillmereCore/Unicode.h"

namespace quillmere {

namespace {

bool containsNUL(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

bool containsLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// Characters that would change what an FTP URL or command means.
bool containsURLDelimiter(std::string_view text) {
    return text.find_first_of("/@?#\\") != std::string_view::npos;
}

// Always throws, so each check below can rely on the ones before it having passed.
void fail(ConnectionValidationError::Case errorCase) {
    throw ConnectionValidationError(errorCase);
}

} // namespace

void ConnectionProfile::validate() const {
    using Case = ConnectionValidationError::Case;
    // Trimming serves the test only; the stored name keeps its spaces.
    if (unicode::trimmingWhitespaceAndNewlines(name).empty()) {
        fail(Case::emptyName);
    }
    if (unicode::trimmingWhitespaceAndNewlines(host).empty() || containsNUL(host)) {
        fail(Case::invalidHost);
    }
    if (port == 0) {
        fail(Case::invalidPort);
    }
    if (username.empty() || containsNUL(username)) {
        fail(Case::invalidUsername);
    }
    if (defaultRemoteDirectory.empty() || containsNUL(defaultRemoteDirectory)) {
        fail(Case::invalidRemoteDirectory);
    }
    if (!concurrencyLimitRange.contains(concurrencyLimit)) {
        fail(Case::invalidConcurrencyLimit);
    }
    // A host such as "a/b" passes for SFTP but fails below for the other protocols.
    if (connectionProtocol == ConnectionProtocol::sftp) {
        return;
    }
    if (authentication == AuthenticationMethod::privateKey) {
        fail(Case::ftpsRequiresPassword);
    }
    // The earlier host check rejects only blank text and NUL, so "my host" gets this far and is
    // refused here for its inner space.
    if (unicode::containsWhitespaceOrNewline(host) || containsURLDelimiter(host)) {
        fail(Case::invalidHost);
    }
    if (containsLineBreak(username)) {
        fail(Case::invalidUsername);
    }
    if (containsLineBreak(defaultRemoteDirectory)) {
        fail(Case::invalidRemoteDirectory);
    }
}

} // namespace quillmere
