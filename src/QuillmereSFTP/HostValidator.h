#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

class SFTPDiagnostics;

// The host-key check of an SSH connection: the server's key line must equal, character for character, the
// one the user approved for the profile. Any other key, and any key when none was approved, stops the
// connection with RemoteError hostKeyApproval carrying the key line, its fingerprint and whether an
// approved key was replaced. No key is ever trusted on first use.
class HostValidator {
public:
    HostValidator(std::optional<std::string> expected, std::shared_ptr<SFTPDiagnostics> diagnostics);

    // Accepts the key, or throws RemoteError hostKeyApproval. Runs after the key exchange and before any
    // credential is sent.
    void validate(const std::string& keyLine) const;

    // "SHA256:" and the unpadded Base64 of the SHA-256 of the key blob (the second piece of the line); the
    // empty blob when the line has no valid second piece.
    static std::string fingerprint(std::string_view keyLine);

private:
    const std::optional<std::string> expected_;
    const std::shared_ptr<SFTPDiagnostics> diagnostics_;
};

} // namespace quillmere
