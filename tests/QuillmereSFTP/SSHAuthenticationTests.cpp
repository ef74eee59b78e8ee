/*
 * Checks how SFTPConnection::authenticationMethod turns a user name and a credential into an
 * offer, without a server. Keys are generated afresh with OpenSSL or libssh, written in the format
 * under test and passed on as bytes, so no key files are needed. offeredKind() reduces an attempt
 * to the kind offered, or to nothing for a refusal, which lets one table hold accepted and refused
 * keys side by side. The other tests look at the fields of the offer itself.
 */
#include "QuillmereCore/RemoteError.h"
#include "QuillmereSFTP/SSHAuthentication.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <optional>

namespace quillmere {
namespace {

using Kind = AuthenticationOffer::Kind;

struct BIODeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PKeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

enum class PEMForm { pkcs8, traditional, pkcs8Encrypted };

// Writes the key as PEM into a memory BIO and returns a copy of the text. A failed write is
// reported by the expectation but does not stop the function.
Bytes pemOf(EVP_PKEY* key, PEMForm form) {
    std::unique_ptr<BIO, BIODeleter> bio(BIO_new(BIO_s_mem()));
    int written = 0;
    switch (form) {
    case PEMForm::pkcs8:
        written = PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
        break;
    case PEMForm::traditional:
        written = PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
        break;
    case PEMForm::pkcs8Encrypted: {
        char passphrase[] = "secret";
        // The 6 is the length of "secret" without its terminating zero. The table below must pass
        // the same word for this key to be refused for its format and not for a wrong passphrase.
        written =
            PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), passphrase, 6, nullptr, nullptr);
        break;
    }
    }
    EXPECT_EQ(written, 1);
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, which has no terminating zero and is freed with
    // the BIO, so the bytes are copied by length before returning.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return Bytes(data, data + length);
}

Bytes ecKey(const char* curve, PEMForm form) {
    std::unique_ptr<EVP_PKEY, PKeyDeleter> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
    return pemOf(key.get(), form);
}

Bytes otherKey(const char* type, PEMForm form) {
    // The comparison is by content, not by pointer. RSA takes its size in bits as a variadic
    // argument, which OpenSSL reads as a size_t; a plain int literal would have the wrong type
    // there.
    std::unique_ptr<EVP_PKEY, PKeyDeleter> key(type == std::string_view("RSA")
                                                   ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048))
                                                   : EVP_PKEY_Q_keygen(nullptr, nullptr, type));
    return pemOf(key.get(), form);
}

// An Ed25519 key in the OpenSSH format, encrypted when a passphrase is given.
Bytes openSSHEd25519(const char* passphrase = nullptr) {
    ssh_key raw = nullptr;
    EXPECT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &raw), SSH_OK);
    SSHKeyHandle key(raw);
    char* text = nullptr;
    EXPECT_EQ(ssh_pki_export_privkey_base64(key.get(), passphrase, nullptr, nullptr, &text), SSH_OK);
    // Takes over the exported text, which the view below refers to, until the bytes have been
    // copied out.
    SSHStringHandle owned(text);
    const std::string_view view(text);
    EXPECT_NE(view.find("BEGIN OPENSSH PRIVATE KEY"), std::string_view::npos);
    return Bytes(view.begin(), view.end());
}

// Nothing returned means a refusal as invalidPrivateKey. A RemoteError of another case also
// returns nothing but fails the expectation here, and an exception of another type escapes and
// fails the test.
std::optional<Kind> offeredKind(const Bytes& key, std::optional<std::string> passphrase) {
    try {
        const auto offer = SFTPConnection::authenticationMethod(
            "user", ConnectionCredential::privateKey(key, std::move(passphrase)));
        EXPECT_NE(offer.key(), nullptr);
        EXPECT_EQ(offer.methodName(), "publickey");
        return offer.kind();
    } catch (const RemoteError& error) {
        EXPECT_EQ(error.errorCase(), RemoteError::Case::invalidPrivateKey);
        return std::nullopt;
    }
}

TEST(SSHAuthentication, AcceptsOnlyTheKeysItsReadersUnderstand) {
    const Bytes ed25519 = openSSHEd25519();
    const Bytes encrypted = openSSHEd25519("right passphrase");
    struct Case {
        const char* name;
        Bytes key;
        std::optional<std::string> passphrase;
        std::optional<Kind> expected;
    };
    // The format decides as much as the key type: P-256 is accepted in PKCS #8 and SEC1 but
    // refused in encrypted PKCS #8 even with the right passphrase, and Ed25519 is accepted in the
    // OpenSSH format but refused in PKCS #8. A missing and an empty passphrase are separate cases,
    // both refused for an encrypted key.
    const std::vector<Case> cases{
        {"OpenSSH Ed25519", ed25519, std::nullopt, Kind::ed25519},
        {"OpenSSH Ed25519, a passphrase it does not need", ed25519, "unused", Kind::ed25519},
        {"encrypted Ed25519, right passphrase", encrypted, "right passphrase", Kind::ed25519},
        {"encrypted Ed25519, no passphrase", encrypted, std::nullopt, std::nullopt},
        {"encrypted Ed25519, wrong passphrase", encrypted, "wrong", std::nullopt},
        {"encrypted Ed25519, empty passphrase", encrypted, "", std::nullopt},
        {"PKCS #8 P-256", ecKey("P-256", PEMForm::pkcs8), std::nullopt, Kind::ecdsaP256},
        {"SEC1 P-256", ecKey("P-256", PEMForm::traditional), std::nullopt, Kind::ecdsaP256},
        {"PKCS #8 P-384", ecKey("P-384", PEMForm::pkcs8), std::nullopt, Kind::ecdsaP384},
        {"SEC1 P-521", ecKey("P-521", PEMForm::traditional), std::nullopt, Kind::ecdsaP521},
        {"encrypted PKCS #8 P-256", ecKey("P-256", PEMForm::pkcs8Encrypted), "secret", std::nullopt},
        {"P-224, a curve SSH does not use", ecKey("P-224", PEMForm::pkcs8), std::nullopt, std::nullopt},
        {"RSA PEM", otherKey("RSA", PEMForm::traditional), std::nullopt, std::nullopt},
        {"RSA PKCS #8", otherKey("RSA", PEMForm::pkcs8), std::nullopt, std::nullopt},
        {"Ed25519 PKCS #8", otherKey("ED25519", PEMForm::pkcs8), std::nullopt, std::nullopt},
        {"not UTF-8", Bytes{0xFF, 0xFE, '-', '-'}, std::nullopt, std::nullopt},
        {"not a key", bytesOf("hello"), std::nullopt, std::nullopt},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(offeredKind(testCase.key, testCase.passphrase), testCase.expected) << testCase.name;
    }
}

TEST(SSHAuthentication, OffersNameTheKeyTypeAsSSHDoes) {
    const auto offer = SFTPConnection::authenticationMethod(
        "user", ConnectionCredential::privateKey(ecKey("P-384", PEMForm::pkcs8)));
    EXPECT_EQ(offer.keyType(), "ecdsa-sha2-nistp384");
    EXPECT_EQ(offer.username(), "user");
    const auto ed =
        SFTPConnection::authenticationMethod("user", ConnectionCredential::privateKey(openSSHEd25519()));
    EXPECT_EQ(ed.keyType(), "ssh-ed25519");
}

TEST(SSHAuthentication, APasswordIsOfferedUnchangedEvenWhenEmpty) {
    // The spaces and the "@" would show any trimming or splitting of the user name. An empty
    // password must still give a password offer, not an error.
    const auto offer =
        SFTPConnection::authenticationMethod(" user@host ", ConnectionCredential::password(""));
    EXPECT_EQ(offer.kind(), Kind::password);
    EXPECT_EQ(offer.methodName(), "password");
    EXPECT_EQ(offer.username(), " user@host ");
    EXPECT_EQ(offer.passwordText(), "");
}

} // namespace
} // namespace quillmere
