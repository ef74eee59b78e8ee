#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// The two checks that guard the browser sign-in: the sign-in page's address that the service hands out, and
// the callback through which the browser returns. Texts are compared exactly. Both throw BackendError
// `invalidResponse` without saying which step failed, and log nothing.
namespace AppleWebSignIn {

// The URL scheme under which the browser returns to the application.
inline constexpr std::string_view callbackScheme = "com.orvik.quillmere.auth";
inline constexpr std::string_view callbackHost = "callback";
// The host of Apple's sign-in page.
inline constexpr std::string_view authorizationHost = "appleid.apple.com";
inline constexpr std::string_view authorizationPath = "/auth/authorize";
// A ticket is 43 characters of base64url without padding.
inline constexpr std::size_t ticketLength = 43;

// Passes an https address of the sign-in page, without user information, port or fragment, whose query
// items have distinct names and carry this sign-in's "state" and "nonce" (the nonce's hash).
void validateAuthorizationURL(std::string_view address, std::string_view state, std::string_view nonceHash);

// The ticket of a callback "com.orvik.quillmere.auth://callback?state=…&ticket=…" that carries the
// expected state; none when it reports "error=cancelled" (with the expected state).
std::optional<std::string> parseCallback(std::string_view callback, std::string_view expectedState);

} // namespace AppleWebSignIn
} // namespace quillmere
