#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere::BackendToken {

// Base64 with "-" and "_" for "+" and "/", and no padding: 32 bytes give 43 characters.
std::string base64URL(const std::uint8_t* data, std::size_t size);

// 43 characters from 32 bytes of the system's secure random generator. The program stops rather than make a
// token from bytes the generator did not fill: callers have no failure path, and a weak session token or
// nonce would be worse than none.
std::string random();
// The SHA-256 of the text's UTF-8 bytes in base64url (43 characters).
std::string sha256Base64URL(std::string_view text);
// The SHA-256 of the text's UTF-8 bytes in lower-case hexadecimal (64 characters).
std::string sha256Hex(std::string_view text);

} // namespace quillmere::BackendToken
