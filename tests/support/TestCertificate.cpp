/*
 * Makes an Ed25519 key and an X.509 certificate signed with it, and returns them as DER and PEM.
 * One helper builds and encodes a certificate for a given filler length; when an exact size is
 * asked for, it runs repeatedly with the same key until the measured length fits, then once more
 * to keep the certificate for the PEM text. Checked OpenSSL calls that fail throw, and the owning
 * pointers free their objects on the way out.
 */
#include "support/TestCertificate.h"

#include <cmath>
#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace quillmere::testing {

namespace {

// The free function is a template argument, so the deleter needs no state and each alias below
// names its own pairing.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* pointer) const { Free(pointer); }
};
using X509Pointer = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPointer = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using NamePointer = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using OctetPointer = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using ObjectPointer = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using ExtensionPointer = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what);
    }
}

NamePointer makeName(const std::vector<std::pair<std::string, std::string>>& attributes) {
    NamePointer name(X509_NAME_new());
    for (const auto& [field, value] : attributes) {
        // The -1 and 0 append each attribute as a new name component, which keeps the order of the
        // list.
        check(X509_NAME_add_entry_by_txt(name.get(), field.c_str(), MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(value.data()),
                                         static_cast<int>(value.size()), -1, 0) == 1,
              "name entry");
    }
    return name;
}

// Takes the object as void* so that one helper serves certificate and key; the function passed as
// `write` must cast it back to the type it really has.
std::string pem(int (*write)(BIO*, void*), void* object) {
    std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(BIO_new(BIO_s_mem()));
    check(write(bio.get(), object) == 1, "PEM");
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    // Copied here because the data belongs to the BIO, which is freed on return.
    return std::string(data, static_cast<std::size_t>(length));
}

// When `keep` is given, it receives the very certificate whose encoding is returned.
Bytes build(const TestCertificateOptions& options, EVP_PKEY* key, std::size_t fillerLength,
            X509Pointer* keep = nullptr) {
    X509Pointer certificate(X509_new());
    // The version field counts from zero: 2 means version 3, the one that allows extensions.
    check(X509_set_version(certificate.get(), 2) == 1, "version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1) == 1, "serial");
    // Rounds down on both sides of 1970: -0.5 becomes -1, where a bare cast would give 0.
    check(ASN1_TIME_set(X509_getm_notBefore(certificate.get()),
                        static_cast<time_t>(std::floor(options.notBefore.timeIntervalSince1970()))) !=
              nullptr,
          "not before");
    check(ASN1_TIME_set(X509_getm_notAfter(certificate.get()),
                        static_cast<time_t>(std::floor(options.notAfter.timeIntervalSince1970()))) != nullptr,
          "not after");
    auto subject = makeName(options.subject);
    auto issuer = makeName(options.issuer.empty() ? options.subject : options.issuer);
    check(X509_set_subject_name(certificate.get(), subject.get()) == 1, "subject");
    check(X509_set_issuer_name(certificate.get(), issuer.get()) == 1, "issuer");
    check(X509_set_pubkey(certificate.get(), key) == 1, "key");
    if (fillerLength > 0) {
        OctetPointer filler(ASN1_OCTET_STRING_new());
        Bytes bytes(fillerLength, 0x5A);
        check(ASN1_OCTET_STRING_set(filler.get(), bytes.data(), static_cast<int>(bytes.size())) == 1,
              "filler");
        ObjectPointer object(OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1));
        // The 0 marks the extension as not critical, so a verifier that doesn't know it may ignore
        // it.
        ExtensionPointer extension(X509_EXTENSION_create_by_OBJ(nullptr, object.get(), 0, filler.get()));
        check(extension != nullptr && X509_add_ext(certificate.get(), extension.get(), -1) == 1, "extension");
    }
    // Comes after every other field, because the signature covers them. Ed25519 takes no separate
    // digest, hence the null; success is the signature's length, not 1.
    check(X509_sign(certificate.get(), key, nullptr) > 0, "sign");
    // A null pointer makes i2d_X509 allocate the buffer, which OPENSSL_free then releases.
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate.get(), &der);
    check(length > 0, "encode");
    Bytes result(der, der + length);
    OPENSSL_free(der);
    if (keep != nullptr) {
        *keep = std::move(certificate);
    }
    return result;
}

} // namespace

TestCertificate makeTestCertificate(const TestCertificateOptions& options) {
    KeyPointer key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    check(key != nullptr, "key generation");

    std::size_t filler = 0;
    if (options.derSize) {
        // DER length prefixes grow in steps, so aim, measure and correct until the size is exact.
        const std::size_t base = build(options, key.get(), 0).size() + 16;
        // The plain size plus 16 is a first guess at the size with an empty extension. For a plain
        // certificate of 300 bytes and 1000 requested, base is 316 and the filler starts at 684.
        // The check keeps the filler above zero here, as zero would leave the extension out.
        check(*options.derSize > base, "requested size too small");
        filler = *options.derSize - base;
        for (int attempt = 0; attempt < 16; ++attempt) {
            const std::size_t size = build(options, key.get(), filler).size();
            if (size == *options.derSize) {
                break;
            }
            // Moves the filler by the measured error: if 684 gave 1010 bytes, the next try uses
            // 674; if it gave 995, it uses 689.
            filler = size > *options.derSize ? filler - (size - *options.derSize)
                                             : filler + (*options.derSize - size);
            if (attempt == 15) {
                check(false, "could not reach the requested size");
            }
        }
    }
    X509Pointer certificate;
    TestCertificate result;
    // Same key, options and filler as the last measured build, so the length is the same too.
    result.der = build(options, key.get(), filler, &certificate);
    result.certificatePEM =
        pem([](BIO* bio, void* object) { return PEM_write_bio_X509(bio, static_cast<X509*>(object)); },
            certificate.get());
    result.privateKeyPEM = pem(
        [](BIO* bio, void* object) {
            return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(object), nullptr, nullptr, 0, nullptr,
                                            nullptr);
        },
        key.get());
    return result;
}

} // namespace quillmere::testing
