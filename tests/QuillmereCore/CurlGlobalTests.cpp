/*
 * Checks which TLS backend descriptions from libcurl are accepted, then that global initialization
 * succeeds with the libcurl installed here.
 */
#include "QuillmereCore/CurlGlobal.h"

#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace quillmere {
namespace {

TEST(CurlGlobal, OnlyAnActiveOpenSSLOrLibreSSLBackendIsAccepted) {
    // Names in parentheses are backends that are available but inactive, so OpenSSL counts only
    // outside them. Matching is case-sensitive, and unclosed, empty or null text gives 0.
    const std::vector<std::pair<const char*, int>> cases{
        {"OpenSSL/3.0.11", 1},
        {"LibreSSL/3.3.6", 1},
        {"(SecureTransport) LibreSSL/2.8.3", 1},
        {"(Schannel)  (BearSSL) OpenSSL/1.1.1w", 1},
        {"GnuTLS/3.7.9", 0},
        {"GnuTLS/3.7.9 (OpenSSL/3.0.11)", 0},
        {"(OpenSSL/3.0.11) GnuTLS/3.7.9", 0},
        {"(OpenSSL/3.0.11)", 0},
        {"(OpenSSL/3.0.11", 0},
        {"openssl/3.0.11", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const auto& [text, supported] : cases) {
        EXPECT_EQ(quillmere_curl_tls_backend_is_supported(text), supported) << (text ? text : "(null)");
    }
    EXPECT_TRUE(quillmere_curl_global_init()) << "libcurl of this system must use the linked OpenSSL";
}

} // namespace
} // namespace quillmere
