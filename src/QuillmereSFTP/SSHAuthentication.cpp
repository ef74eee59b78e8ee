#include "QuillmereSFTP/SSHAuthentication.h"

#include "QuillmereCore/RemoteError.h"
#include "QuillmereCore/Unicode.h"

#include <array>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <optional>

namespace quillmere {

namespace {

constexpr std::string_view openSSHHeader = "-----BEGIN OPENSSH PRIVATE KEY-----";

// Given to every key reader as its passphrase prompt: it never asks anyone, so an encrypted key without a
// stored passphrase simply fails to read.
int refusePassphrase(const char*, char*, size_t, int, int, void*) {
    return -1;
}

int refuseOpenSSLPassphrase(char*, int, int, void*) {
    return -1;
}

struct BIODeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PKeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

SSHKeyHandle importWithLibssh(const std::string& text, const char* passphrase) {
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_base64(text.c_str(), passphrase, refusePassphrase, nullptr, &key) != SSH_OK) {
        return nullptr;
    }
    return SSHKeyHandle(key);
}

// The OpenSSH-format reader, for Ed25519 keys only.
SSHKeyHandle readOpenSSHEd25519(const std::string& text, const std::optional<std::string>& passphrase) {
    if (text.find(openSSHHeader) == std::string::npos) {
        return nullptr;
    }
    auto key = importWithLibssh(text, passphrase ? passphrase->c_str() : nullptr);
    if (!key || ssh_key_type(key.get()) != SSH_KEYTYPE_ED25519) {
        return nullptr;
    }
    return key;
}

// The curve group name of an unencrypted PEM elliptic-curve private key, PKCS #8 or SEC1; nothing for any
// other key, for encrypted blocks and for text that is no PEM key at all.
std::optional<std::string> unencryptedECCurve(const std::string& text) {
    std::unique_ptr<BIO, BIODeleter> bio(BIO_new_mem_buf(text.data(), int(text.size())));
    if (!bio) {
        return std::nullopt;
    }
    std::unique_ptr<EVP_PKEY, PKeyDeleter> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, refuseOpenSSLPassphrase, nullptr));
    // A text that is not for this reader leaves errors behind; they must not surface in another OpenSSL
    // user of the thread.
    ERR_clear_error();
    if (!key || !EVP_PKEY_is_a(key.get(), "EC")) {
        return std::nullopt;
    }
    std::array<char, 64> group{};
    std::size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(),
                                       &length) != 1) {
        return std::nullopt;
    }
    return std::string(group.data(), length);
}

struct Curve {
    const char* group;
    ssh_keytypes_e sshType;
    AuthenticationOffer::Kind kind;
};

constexpr std::array<Curve, 3> curves{{
    {"prime256v1", SSH_KEYTYPE_ECDSA_P256, AuthenticationOffer::Kind::ecdsaP256},
    {"secp384r1", SSH_KEYTYPE_ECDSA_P384, AuthenticationOffer::Kind::ecdsaP384},
    {"secp521r1", SSH_KEYTYPE_ECDSA_P521, AuthenticationOffer::Kind::ecdsaP521},
}};

} // namespace

AuthenticationOffer::AuthenticationOffer(std::string username, Kind kind, std::string password,
                                         SSHKeyHandle key)
    : username_(std::move(username)), kind_(kind), password_(std::move(password)), key_(std::move(key)) {}

AuthenticationOffer::~AuthenticationOffer() {
    OPENSSL_cleanse(password_.data(), password_.size());
}

AuthenticationOffer AuthenticationOffer::password(std::string username, std::string password) {
    return AuthenticationOffer(std::move(username), Kind::password, std::move(password), nullptr);
}

AuthenticationOffer AuthenticationOffer::privateKey(std::string username, Kind kind, SSHKeyHandle key) {
    return AuthenticationOffer(std::move(username), kind, std::string(), std::move(key));
}

std::string_view AuthenticationOffer::methodName() const {
    return kind_ == Kind::password ? "password" : "publickey";
}

std::string_view AuthenticationOffer::keyType() const {
    switch (kind_) {
    case Kind::password:
        return "";
    case Kind::ed25519:
        return "ssh-ed25519";
    case Kind::ecdsaP256:
        return "ecdsa-sha2-nistp256";
    case Kind::ecdsaP384:
        return "ecdsa-sha2-nistp384";
    case Kind::ecdsaP521:
        return "ecdsa-sha2-nistp521";
    }
    return "";
}

AuthenticationOffer SFTPConnection::authenticationMethod(const std::string& username,
                                                         const ConnectionCredential& credential) {
    if (const auto* password = credential.passwordValue()) {
        return AuthenticationOffer::password(username, password->password);
    }
    const auto& privateKey = *credential.privateKeyValue();
    std::string text(privateKey.data.begin(), privateKey.data.end());
    struct Cleanse {
        std::string& text;
        ~Cleanse() { OPENSSL_cleanse(text.data(), text.size()); }
    } cleanse{text};
    if (!unicode::isValidUTF8(text)) {
        throw RemoteError::invalidPrivateKey();
    }

    if (auto key = readOpenSSHEd25519(text, privateKey.passphrase)) {
        return AuthenticationOffer::privateKey(username, AuthenticationOffer::Kind::ed25519, std::move(key));
    }
    const auto group = unencryptedECCurve(text);
    for (const auto& curve : curves) {
        if (group != curve.group) {
            continue;
        }
        auto key = importWithLibssh(text, nullptr);
        if (key && ssh_key_type(key.get()) == curve.sshType) {
            return AuthenticationOffer::privateKey(username, curve.kind, std::move(key));
        }
    }
    throw RemoteError::invalidPrivateKey();
}

} // namespace quillmere
