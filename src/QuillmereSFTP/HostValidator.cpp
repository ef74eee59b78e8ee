/*
 * Compares the server's key line with the approved one and, unless they are equal, throws an
 * approval request that carries the line's fingerprint.
 */
#include "QuillmereSFTP/HostValidator.h"

#include "QuillmereCore/Crypto.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereSFTP/SFTPDiagnostics.h"

#include <algorithm>
#include <vector>

namespace quillmere {

HostValidator::HostValidator(std::optional<std::string> expected,
                             std::shared_ptr<SFTPDiagnostics> diagnostics)
    : expected_(std::move(expected)), diagnostics_(std::move(diagnostics)) {}

void HostValidator::validate(const std::string& keyLine) const {
    if (expected_ && *expected_ == keyLine) {
        diagnostics_->info("SSH host identity matched saved key");
        return;
    }
    const bool changed = expected_.has_value();
    diagnostics_->info(std::string("SSH host identity requires approval changed=") +
                       (changed ? "true" : "false"));
    throw RemoteError::hostKeyApproval(keyLine, fingerprint(keyLine), changed);
}

std::string HostValidator::fingerprint(std::string_view keyLine) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start < keyLine.size()) {
        // The last piece has no space after it, so the npos from find() is cut to the size and
        // ends the loop. Repeated spaces give end == start and add no piece.
        const std::size_t end = std::min(keyLine.find(' ', start), keyLine.size());
        if (end > start) {
            pieces.push_back(keyLine.substr(start, end - start));
        }
        start = end + 1;
    }
    Bytes blob;
    if (pieces.size() >= 2) {
        blob = base64Decode(pieces[1]).value_or(Bytes());
    }
    // A digest of 32 bytes encodes to 44 characters, the last being '=', so 43 remain once the
    // padding is removed.
    std::string encoded = base64Encode(sha256(blob));
    encoded.erase(std::remove(encoded.begin(), encoded.end(), '='), encoded.end());
    return "SHA256:" + encoded;
}

} // namespace quillmere
