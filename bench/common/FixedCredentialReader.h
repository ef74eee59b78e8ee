#pragma once

#include "QuillmereCore/ConnectionCredential.h"
#include "QuillmereCore/CredentialReader.h"

#include <optional>
#include <string>
#include <utility>

namespace quillmere::bench {

// Hands the one password to whichever profile asks: a bench connects to one server as one user.
class FixedCredentialReader final : public CredentialReader {
public:
    explicit FixedCredentialReader(std::string password) : password_(std::move(password)) {}
    std::optional<ConnectionCredential> read(const UUID&, std::stop_token) override {
        return ConnectionCredential::password(password_);
    }

private:
    std::string password_;
};

} // namespace quillmere::bench
