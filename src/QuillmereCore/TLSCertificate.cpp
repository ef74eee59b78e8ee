/*
 * Parses a server certificate with OpenSSL once, on construction, and keeps its bytes together
 * with plain text and dates taken from it. The parsed OpenSSL object is freed when construction
 * ends, so fingerprints, comparison and hashing work on the stored members alone. Names and dates
 * that cannot be read become fallback text, an empty string or an absent date, whereas bytes that
 * do not parse as exactly one certificate throw.
 */
#include "QuillmereCore/TLSCertificate.h"

#include "QuillmereCore/Crypto.h"
#include "QuillmereCore/Hashing.h"
#include "QuillmereCore/RemoteError.h"

#include <ctime>
#include <memory>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

namespace quillmere {

namespace {

constexpr std::string_view unknownSubject = "Unknown subject";

struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Pointer = std::unique_ptr<X509, X509Deleter>;

struct BIODeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// ASN1_STRING_to_UTF8 allocates its result with OpenSSL's allocator, so it must go back through
// OPENSSL_free.
struct OpenSSLStringDeleter {
    void operator()(unsigned char* text) const { OPENSSL_free(text); }
};

// The value of one name entry as UTF-8, or nothing when it cannot be converted.
std::optional<std::string> entryText(const X509_NAME_ENTRY* entry) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    if (data == nullptr) {
        return std::nullopt;
    }
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) {
        return std::nullopt;
    }
    // Takes ownership before the string is built, so the buffer is freed even if that allocation
    // throws.
    std::unique_ptr<unsigned char, OpenSSLStringDeleter> owned(utf8);
    return std::string(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
}

// The most specific common name, as the name a person knows the server by.
std::optional<std::string> commonName(const X509_NAME* name) {
    std::optional<std::string> found;
    int index = -1;
    // Each lookup resumes after the previous index, starting from -1, and a negative result ends
    // the loop. Later non-empty values replace earlier ones: with the common names "a" then "b",
    // the result is "b".
    while ((index = X509_NAME_get_index_by_NID(name, NID_commonName, index)) >= 0) {
        if (auto text = entryText(X509_NAME_get_entry(name, index)); text && !text->empty()) {
            found = std::move(text);
        }
    }
    return found;
}

std::string oneLineName(const X509_NAME* name) {
    std::unique_ptr<BIO, BIODeleter> bio(BIO_new(BIO_s_mem()));
    // Clearing ASN1_STRFLGS_ESC_MSB keeps non-ASCII characters readable as UTF-8 instead of
    // backslash escapes.
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
        return {};
    }
    char* data = nullptr;
    // The pointer refers to memory owned by the BIO, so the text is copied out before the BIO is
    // freed.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

std::string subjectSummary(const X509* certificate) {
    const X509_NAME* name = X509_get_subject_name(certificate);
    if (name == nullptr) {
        return std::string(unknownSubject);
    }
    if (auto common = commonName(name)) {
        return *common;
    }
    std::string line = oneLineName(name);
    return line.empty() ? std::string(unknownSubject) : line;
}

std::string issuerText(const X509* certificate) {
    const X509_NAME* name = X509_get_issuer_name(certificate);
    if (name == nullptr) {
        return {};
    }
    std::string text;
    const int count = X509_NAME_entry_count(name);
    for (int index = 0; index < count; ++index) {
        auto value = entryText(X509_NAME_get_entry(name, index));
        // An unreadable value is skipped along with its separator: "A", unreadable, "B" gives "A,
        // B".
        if (!value) {
            continue;
        }
        if (!text.empty()) {
            text += ", ";
        }
        text += *value;
    }
    return text;
}

std::optional<Date> dateOf(const ASN1_TIME* time) {
    std::tm parts{};
    // The null test matters because ASN1_TIME_to_tm answers a null time with the current time,
    // which would pass for a real date.
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
        return std::nullopt;
    }
    // The fields are in UTC; mktime would read them as local time and shift the date by the zone's
    // offset.
    const std::time_t seconds = timegm(&parts);
    return Date::fromUnixSeconds(static_cast<double>(seconds));
}

} // namespace

TLSCertificate::TLSCertificate(Bytes der, Issue issue) : der_(std::move(der)), issue_(issue) {
    // Checked before parsing, which also keeps the size well within the range of long for the cast
    // below.
    if (der_.size() > maximumDERSize || der_.empty()) {
        throw RemoteError::invalidResponse();
    }
    // d2i_X509 moves this pointer past what it parsed. A 900-byte certificate followed by 4 more
    // bytes leaves it 4 short of the end.
    const unsigned char* cursor = der_.data();
    X509Pointer certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der_.size())));
    // Trailing bytes would make the fingerprint describe more than the certificate that was parsed.
    if (!certificate || cursor != der_.data() + der_.size()) {
        throw RemoteError::invalidResponse();
    }
    subject_ = subjectSummary(certificate.get());
    issuer_ = issuerText(certificate.get());
    // The get0 calls return pointers into the certificate, so the dates are converted while it is
    // still alive.
    validFrom_ = dateOf(X509_get0_notBefore(certificate.get()));
    validUntil_ = dateOf(X509_get0_notAfter(certificate.get()));
}

std::string TLSCertificate::sha256Fingerprint() const {
    return sha256Fingerprint(der_);
}

std::string TLSCertificate::sha256Fingerprint(const Bytes& der) {
    const auto digest = sha256(der);
    std::string text = hexString(digest, true);
    std::string joined;
    // 32 digest bytes make 64 digits and 31 colons, 95 characters in all, which is 32 * 3 - 1.
    joined.reserve(digest.size() * 3 - 1);
    for (std::size_t index = 0; index < text.size(); index += 2) {
        if (index > 0) {
            joined += ':';
        }
        joined.append(text, index, 2);
    }
    return joined;
}

std::string_view TLSCertificate::message(Issue issue) {
    switch (issue) {
    case Issue::untrusted:
        return "The certificate is self-signed or its issuer is not trusted.";
    case Issue::expired:
        return "The certificate has expired.";
    case Issue::notYetValid:
        return "The certificate is not valid yet.";
    case Issue::nameMismatch:
        return "The certificate does not cover the server address in this connection.";
    case Issue::changed:
        return "The certificate differs from those you previously approved.";
    case Issue::other:
        return "The certificate could not be verified automatically.";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "The certificate could not be verified automatically.";
}

} // namespace quillmere

std::size_t std::hash<quillmere::TLSCertificate>::operator()(
    const quillmere::TLSCertificate& certificate) const noexcept {
    // Mixes in the same members that operator== compares, so equal certificates get equal hashes.
    // A member added to the class must not enter the hash unless equality looks at it too.
    std::size_t seed = 0;
    quillmere::hashCombineBytes(seed, certificate.der());
    quillmere::hashCombine(seed, certificate.subject());
    quillmere::hashCombine(seed, certificate.issuer());
    // An absent date hashes like one exactly at the reference date. That can only cause a
    // collision, since equality still tells the two apart.
    quillmere::hashCombine(
        seed, certificate.validFrom() ? certificate.validFrom()->timeIntervalSinceReferenceDate : 0.0);
    quillmere::hashCombine(
        seed, certificate.validUntil() ? certificate.validUntil()->timeIntervalSinceReferenceDate : 0.0);
    quillmere::hashCombine(seed, static_cast<int>(certificate.issue()));
    return seed;
}
