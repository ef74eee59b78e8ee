#pragma once

#include "QuillmereCore/ConnectionCredential.h"
#include "QuillmereSFTP/LibsshHandles.h"

#include <memory>
#include <string>
#include <string_view>

namespace quillmere {

// What the SSH layer presents to the server: the user name with a password or one private key. Built
// before any connection exists, so a key that cannot be used is refused without network traffic.
class AuthenticationOffer {
public:
    enum class Kind { password, ed25519, ecdsaP256, ecdsaP384, ecdsaP521 };

    static AuthenticationOffer password(std::string username, std::string password);
    static AuthenticationOffer privateKey(std::string username, Kind kind, SSHKeyHandle key);

    AuthenticationOffer(AuthenticationOffer&&) noexcept = default;
    AuthenticationOffer& operator=(AuthenticationOffer&&) noexcept = default;
    ~AuthenticationOffer();

    Kind kind() const { return kind_; }
    // "password" or "publickey".
    std::string_view methodName() const;
    // The key's type as SSH names it ("ssh-ed25519", "ecdsa-sha2-nistp256" …); empty for a password.
    std::string_view keyType() const;
    const std::string& username() const { return username_; }
    const std::string& passwordText() const { return password_; }
    ssh_key key() const { return key_.get(); }

private:
    AuthenticationOffer(std::string username, Kind kind, std::string password, SSHKeyHandle key);

    std::string username_;
    Kind kind_;
    std::string password_;
    SSHKeyHandle key_;
};

namespace SFTPConnection {

// The offer for a credential. Private keys are tried by these readers in order, the first that accepts
// the text deciding: the OpenSSH reader for Ed25519 keys (with the passphrase, when one is stored), then
// unencrypted PEM elliptic-curve keys (PKCS #8 or SEC1) on P-256, P-384 and P-521. Everything else, RSA
// keys in any format and OpenSSH-format ECDSA keys included, and key bytes that are not UTF-8, throws
// RemoteError invalidPrivateKey. No reader ever asks for a passphrase on a terminal.
AuthenticationOffer authenticationMethod(const std::string& username, const ConnectionCredential& credential);

} // namespace SFTPConnection

} // namespace quillmere
