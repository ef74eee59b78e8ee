#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereCore/Date.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmere::testing {

// What a self-made test certificate holds. Name attributes are (short name, value) pairs such as {"O",
// "Org"}.
struct TestCertificateOptions {
    std::vector<std::pair<std::string, std::string>> subject{{"CN", "server.test"}};
    // The issuer name written into the certificate; the subject when empty (self-signed).
    std::vector<std::pair<std::string, std::string>> issuer;
    Date notBefore = Date::now().addingSeconds(-86400);
    Date notAfter = Date::now().addingSeconds(30 * 86400);
    // When set, an extension of filler bytes makes the DER exactly this long.
    std::optional<std::size_t> derSize;
};

struct TestCertificate {
    Bytes der;
    std::string certificatePEM;
    std::string privateKeyPEM;
};

// A certificate signed with a fresh Ed25519 key (fixed-size signatures keep sizes exact).
TestCertificate makeTestCertificate(const TestCertificateOptions& options = {});

} // namespace quillmere::testing
