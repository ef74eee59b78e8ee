#pragma once

#include "QuillmereCore/Bytes.h"

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

using SHA256Digest = std::array<std::uint8_t, 32>;

SHA256Digest sha256(const void* data, std::size_t size);
inline SHA256Digest sha256(std::string_view text) { return sha256(text.data(), text.size()); }
inline SHA256Digest sha256(const Bytes& bytes) { return sha256(bytes.data(), bytes.size()); }

// Incremental SHA-256 for data that arrives in pieces.
class SHA256Hasher {
public:
    SHA256Hasher();
    ~SHA256Hasher();
    SHA256Hasher(const SHA256Hasher&) = delete;
    SHA256Hasher& operator=(const SHA256Hasher&) = delete;

    void update(const void* data, std::size_t size);
    SHA256Digest finish();
    // The digest of what was added so far, leaving the hasher open for more.
    SHA256Digest digestSoFar() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

std::string hexString(const std::uint8_t* data, std::size_t size, bool upperCase = false);
template <std::size_t N>
std::string hexString(const std::array<std::uint8_t, N>& bytes, bool upperCase = false) {
    return hexString(bytes.data(), N, upperCase);
}
// Whether `text` is `length` digits as hexString writes them by default (lower case).
bool isLowerHexString(std::string_view text, std::size_t length);

// Standard Base64 with padding. Decoding is strict: the alphabet, length and padding must be exact.
std::string base64Encode(const std::uint8_t* data, std::size_t size);
inline std::string base64Encode(const Bytes& bytes) { return base64Encode(bytes.data(), bytes.size()); }
template <std::size_t N>
std::string base64Encode(const std::array<std::uint8_t, N>& bytes) {
    return base64Encode(bytes.data(), N);
}
std::optional<Bytes> base64Decode(std::string_view text);

// Bytes from the system's cryptographically secure generator; aborts rather than return weak bytes.
void fillRandomBytes(std::uint8_t* data, std::size_t size);
Bytes randomBytes(std::size_t size);

} // namespace quillmere
