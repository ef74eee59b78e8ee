#pragma once

#include "QuillmereCore/ConnectionCredential.h"
#include "QuillmereCore/CredentialReader.h"

#include <optional>
#include <string>
#include <utility>

namespace quillmere::bench {

// Hands the one credential (a password or a private key) to whichever profile asks: a bench connects to one
// server as one user.
class FixedCredentialReader final : public CredentialReader {
public:
    explicit FixedCredentialReader(std::string password)
        : credential_(ConnectionCredential::password(std::move(password))) {}
    explicit FixedCredentialReader(ConnectionCredential credential) : credential_(std::move(credential)) {}
    std::optional<ConnectionCredential> read(const UUID&, std::stop_token) override { return credential_; }

private:
    ConnectionCredential credential_;
};

} // namespace quillmere::bench
