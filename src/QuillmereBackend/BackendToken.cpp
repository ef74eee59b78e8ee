/*
 * Turns random bytes and SHA-256 digests into plain text tokens, with base64URL as the shared last
 * step of the base64url forms.
 */
#include "QuillmereBackend/BackendToken.h"

#include "QuillmereCore/Crypto.h"

#include <algorithm>
#include <array>

namespace quillmere::BackendToken {

std::string base64URL(const std::uint8_t* data, std::size_t size) {
    std::string text = base64Encode(data, size);
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    // 32 bytes encode to 44 characters, the last a "=" that carries no data, which leaves 43.
    text.erase(std::remove(text.begin(), text.end(), '='), text.end());
    return text;
}

std::string random() {
    std::array<std::uint8_t, 32> bytes{};
    fillRandomBytes(bytes.data(), bytes.size());
    return base64URL(bytes.data(), bytes.size());
}

std::string sha256Base64URL(std::string_view text) {
    const SHA256Digest digest = sha256(text);
    return base64URL(digest.data(), digest.size());
}

std::string sha256Hex(std::string_view text) {
    return hexString(sha256(text));
}

} // namespace quillmere::BackendToken
