/*
 * Wraps OpenSSL's digests and random generator and adds hex and Base64 conversion of its own. The
 * incremental hasher keeps its OpenSSL context behind a private state object: construction starts
 * the hash, updates feed it and finishing closes it, while an interim digest works on a copy. The
 * conversions use a small table or range checks and share no changing state. Undecodable Base64
 * comes back as an empty optional, a digest that cannot be set up throws, and a failing random
 * generator ends the process.
 */
#include "QuillmereCore/Crypto.h"

#include <algorithm>
#include <cstdlib>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace quillmere {

struct SHA256Hasher::State {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

// A null context from a failed allocation is caught here, so the other methods use it without
// checking.
SHA256Hasher::SHA256Hasher() : state_(std::make_unique<State>()) {
    if (!state_->context || EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
}

// Defined here, where State is complete, because destroying the unique_ptr needs the full type.
SHA256Hasher::~SHA256Hasher() = default;

void SHA256Hasher::update(const void* data, std::size_t size) {
    EVP_DigestUpdate(state_->context.get(), data, size);
}

// Ends the hash: OpenSSL takes no more data in this context afterwards, so make this the last call
// on a hasher.
SHA256Digest SHA256Hasher::finish() {
    SHA256Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->context.get(), digest.data(), &length);
    return digest;
}

// Finalising closes a context, so the running state is copied and only the copy is finalised;
// update may go on afterwards.
SHA256Digest SHA256Hasher::digestSoFar() const {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), state_->context.get()) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    SHA256Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(copy.get(), digest.data(), &length);
    return digest;
}

SHA256Digest sha256(const void* data, std::size_t size) {
    SHA256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    return digest;
}

std::string hexString(const std::uint8_t* data, std::size_t size, bool upperCase) {
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High half first: 0xA7 gives index 10 and then 7, so "a7".
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 0x0F]);
    }
    return text;
}

bool isLowerHexString(std::string_view text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of `alphabet`: 'A' is 0, 'a' is 26, '0' is 52. Anything else, '=' included, gives
// -1.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

} // namespace

std::string base64Encode(const std::uint8_t* data, std::size_t size) {
    std::string text;
    text.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        // Three bytes form 24 bits, cut into four 6-bit indexes: 4D 61 6E gives 19, 22, 5 and 46,
        // or "TWFu".
        std::uint32_t group = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        text.push_back(alphabet[(group >> 18) & 63]);
        text.push_back(alphabet[(group >> 12) & 63]);
        text.push_back(alphabet[(group >> 6) & 63]);
        text.push_back(alphabet[group & 63]);
    }
    // A remainder is filled up with zero bits: 4D alone gives "TQ==", and 4D 61 gives "TWE=".
    if (size - i == 1) {
        std::uint32_t group = data[i] << 16;
        text.push_back(alphabet[(group >> 18) & 63]);
        text.push_back(alphabet[(group >> 12) & 63]);
        text.append("==");
    } else if (size - i == 2) {
        std::uint32_t group = (data[i] << 16) | (data[i + 1] << 8);
        text.push_back(alphabet[(group >> 18) & 63]);
        text.push_back(alphabet[(group >> 12) & 63]);
        text.push_back(alphabet[(group >> 6) & 63]);
        text.push_back('=');
    }
    return text;
}

// Empty text decodes to empty bytes, not to nullopt.
std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    Bytes bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            // Padding counts only as the third or fourth character of the last group; anywhere
            // else '=' reaches base64Value and is refused.
            if (c == '=' && last && k >= 2) {
                values[k] = 0;
                ++padding;
                continue;
            }
            if (padding > 0) {
                return std::nullopt; // data after padding
            }
            values[k] = base64Value(c);
            if (values[k] < 0) {
                return std::nullopt;
            }
        }
        std::uint32_t group = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
        bytes.push_back(static_cast<std::uint8_t>(group >> 16));
        // "TQ==" has two padding characters and yields one byte; "TWE=" has one and yields two.
        if (padding < 2) {
            bytes.push_back(static_cast<std::uint8_t>(group >> 8));
        }
        if (padding < 1) {
            bytes.push_back(static_cast<std::uint8_t>(group));
        }
    }
    return bytes;
}

void fillRandomBytes(std::uint8_t* data, std::size_t size) {
    // Size 0 skips the generator, since the pointer of an empty buffer may be null.
    if (size > 0 && RAND_bytes(data, static_cast<int>(size)) != 1) {
        std::abort();
    }
}

Bytes randomBytes(std::size_t size) {
    Bytes bytes(size);
    fillRandomBytes(bytes.data(), size);
    return bytes;
}

} // namespace quillmere
