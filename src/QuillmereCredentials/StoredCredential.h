#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereCore/ConnectionCredential.h"

#include <string>

namespace quillmere {

// The JSON form of a credential inside its keyring item:
//   {"password":{"_0":"<password>"}}
//   {"privateKey":{"data":"<Base64 key bytes>","passphrase":"<passphrase>"}}   (passphrase left out when
//   none)
namespace storedCredential {

Bytes encode(const ConnectionCredential& credential);
// Exactly one of the two case keys must be present (other keys do not count). Throws JsonDecodingError.
ConnectionCredential decode(const Bytes& payload);

inline constexpr const char* invalidNumberOfKeys = "Invalid number of keys found, expected one.";

} // namespace storedCredential
} // namespace quillmere
