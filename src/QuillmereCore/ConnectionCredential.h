#pragma once

#include "QuillmereCore/Bytes.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quillmere {

// The secret of a connection: a password, or a private key with an optional passphrase. It lives only in
// the credential store and in memory while connecting; it is never logged or written anywhere else.
class ConnectionCredential {
public:
    struct Password {
        std::string password;
        friend bool operator==(const Password&, const Password&) = default;
    };
    struct PrivateKey {
        Bytes data; // the key file's bytes
        std::optional<std::string> passphrase;
        friend bool operator==(const PrivateKey&, const PrivateKey&) = default;
    };

    static ConnectionCredential password(std::string password) {
        return ConnectionCredential(Password{std::move(password)});
    }
    static ConnectionCredential privateKey(Bytes data, std::optional<std::string> passphrase = std::nullopt) {
        return ConnectionCredential(PrivateKey{std::move(data), std::move(passphrase)});
    }

    bool isPassword() const { return std::holds_alternative<Password>(value_); }
    bool isPrivateKey() const { return std::holds_alternative<PrivateKey>(value_); }
    // nullptr when the credential is of the other kind.
    const Password* passwordValue() const { return std::get_if<Password>(&value_); }
    const PrivateKey* privateKeyValue() const { return std::get_if<PrivateKey>(&value_); }
    const std::variant<Password, PrivateKey>& value() const { return value_; }

    friend bool operator==(const ConnectionCredential&, const ConnectionCredential&) = default;

private:
    explicit ConnectionCredential(std::variant<Password, PrivateKey> value) : value_(std::move(value)) {}

    std::variant<Password, PrivateKey> value_;
};

} // namespace quillmere
