/*
 * Plays the server's side of an FTP control connection that is upgraded to TLS. The constructor
 * loads a new certificate into an OpenSSL context and then starts the scripted peer, which hands
 * its connections to serve. There the AUTH line is read in plain text, the handshake follows, and
 * then each command is cut out by tlsLine, recorded under the mutex and answered by reply. The
 * reading helpers share a stop token, which they look at between short polls.
 */
#include "FTPSCommandPeer.h"

#include "support/TestCertificate.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>

namespace quillmere::testing {

namespace {

// This and the deleters below let unique_ptr release OpenSSL objects through their own free
// functions, so the early returns and the throw in this code leak nothing.
struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SSLFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct BIOFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// BIO_new_mem_buf reads from the given memory without copying it, so the string must outlive the
// BIO. In the constructor `certificate` does.
std::unique_ptr<BIO, BIOFree> memoryBIO(const std::string& pem) {
    return std::unique_ptr<BIO, BIOFree>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// Waits for the socket to become readable, giving up when `stop` is requested or the peer is gone.
bool waitReadable(int socket, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        pollfd ready{socket, POLLIN, 0};
        // The 20 ms slice bounds how long a stop request can go unnoticed.
        const int result = ::poll(&ready, 1, 20);
        // A closed or failed socket also counts as ready here; the read that follows is what
        // reports it.
        if (result > 0) {
            return true;
        }
        if (result < 0) {
            return false;
        }
    }
    return false;
}

// One control line before TLS, read byte by byte so nothing of the handshake is taken with it.
std::optional<std::string> plainLine(int socket, const std::stop_token& stop) {
    std::string line;
    for (;;) {
        if (!waitReadable(socket, stop)) {
            return std::nullopt;
        }
        char byte = 0;
        // A result of 0 means the client closed the connection and -1 an error; both end the line
        // without a result, even if part of it has arrived.
        if (::recv(socket, &byte, 1, 0) != 1) {
            return std::nullopt;
        }
        if (byte == '\n') {
            // The CR is optional here: "AUTH TLS" ended by CR LF or by LF alone gives the same
            // line.
            if (line.ends_with('\r')) {
                line.pop_back();
            }
            return line;
        }
        line += byte;
    }
}

// `pending` belongs to the caller and carries unread text from one call to the next. If a read
// brings "TYPE I\r\nPWD\r\n", this call returns "TYPE I" and leaves "PWD\r\n", which the next call
// returns without touching the socket.
std::optional<std::string> tlsLine(SSL* ssl, int socket, std::string& pending, const std::stop_token& stop) {
    for (;;) {
        if (const auto end = pending.find("\r\n"); end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 2);
            return line;
        }
        // Bytes that OpenSSL has already decrypted no longer make the socket readable, so polling
        // while some are pending could wait for input that is already here.
        if (SSL_pending(ssl) == 0 && !waitReadable(socket, stop)) {
            return std::nullopt;
        }
        char buffer[4096];
        const int count = SSL_read(ssl, buffer, sizeof buffer);
        if (count <= 0) {
            const int error = SSL_get_error(ssl, count);
            // These two mean only that no application data is ready yet, so the wait starts again;
            // any other error, a closed session included, ends the connection.
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                continue;
            }
            return std::nullopt;
        }
        pending.append(buffer, static_cast<std::size_t>(count));
    }
}

// SSL_write may take only part of the text, so the view is moved past what was sent until nothing
// is left. Empty text succeeds without a call.
bool tlsSend(SSL* ssl, std::string_view text) {
    while (!text.empty()) {
        const int sent = SSL_write(ssl, text.data(), static_cast<int>(text.size()));
        if (sent <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string verbOf(std::string_view command) {
    // Without a space find gives npos and substr takes the whole command, so "quit" becomes "QUIT"
    // just as "cwd /a" becomes "CWD".
    std::string verb(command.substr(0, command.find(' ')));
    for (char& c : verb) {
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    return verb;
}

} // namespace

// Defined here rather than in the header, which therefore needs no OpenSSL includes.
struct FTPSCommandPeer::TLS {
    std::unique_ptr<SSL_CTX, ContextFree> context;
};

FTPSCommandPeer::FTPSCommandPeer(Answer answer) : answer_(std::move(answer)), tls_(std::make_unique<TLS>()) {
    TestCertificateOptions options;
    options.subject = {{"CN", "127.0.0.1"}};
    const TestCertificate certificate = makeTestCertificate(options);
    certificateDER_ = certificate.der;

    tls_->context.reset(SSL_CTX_new(TLS_server_method()));
    const auto certificateBIO = memoryBIO(certificate.certificatePEM);
    const auto keyBIO = memoryBIO(certificate.privateKeyPEM);
    const std::unique_ptr<X509, CertificateFree> x509(
        PEM_read_bio_X509(certificateBIO.get(), nullptr, nullptr, nullptr));
    const std::unique_ptr<EVP_PKEY, KeyFree> key(
        PEM_read_bio_PrivateKey(keyBIO.get(), nullptr, nullptr, nullptr));
    // The null checks come first so that the calls after them get real objects. The context takes
    // its own references to certificate and key, so the local owners may release theirs at the end
    // of the constructor.
    if (!tls_->context || !x509 || !key ||
        SSL_CTX_set_min_proto_version(tls_->context.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(tls_->context.get(), x509.get()) != 1 ||
        SSL_CTX_use_PrivateKey(tls_->context.get(), key.get()) != 1) {
        throw std::runtime_error("cannot set up the peer's TLS");
    }
    // Started last, because serve uses the context and must not meet one that is still being set
    // up.
    peer_ = std::make_unique<FTPSScriptedPeer>(
        [this](int socket, std::stop_token stop) { serve(socket, std::move(stop)); });
}

FTPSCommandPeer::~FTPSCommandPeer() {
    peer_.reset();
}

std::vector<std::string> FTPSCommandPeer::commands() const {
    // The copy is made under the lock, so the caller can go through it while serve appends further
    // commands.
    std::lock_guard lock(mutex_);
    return commands_;
}

std::string FTPSCommandPeer::reply(std::string_view command) const {
    // The callback sees every command first, QUIT and PASS included. An empty string is still an
    // answer; only nullopt falls through to the usual replies.
    if (answer_) {
        if (auto answered = answer_(command)) {
            return std::move(*answered);
        }
    }
    const std::string verb = verbOf(command);
    if (verb == "USER") {
        return "331 Password required";
    }
    if (verb == "PASS") {
        return "230 Logged in";
    }
    if (verb == "PBSZ" || verb == "PROT" || verb == "TYPE") {
        return "200 OK";
    }
    if (verb == "PWD") {
        return "257 \"/\" is the current folder";
    }
    if (verb == "CWD") {
        return "250 OK";
    }
    if (verb == "FEAT") {
        // The inner line ends are part of the text, while the last one is added by serve, as for
        // the one-line replies.
        return "211-Features:\r\n MDTM\r\n SIZE\r\n REST STREAM\r\n211 End";
    }
    if (verb == "SIZE") {
        return "213 18";
    }
    if (verb == "QUIT") {
        return "221 Goodbye";
    }
    return "502 Not implemented";
}

void FTPSCommandPeer::serve(int socket, std::stop_token stop) {
    FTPSScriptedPeer::sendAll(socket, "220 Command peer ready\r\n");
    const auto auth = plainLine(socket, stop);
    if (!auth || verbOf(*auth) != "AUTH") {
        return;
    }
    FTPSScriptedPeer::sendAll(socket, "234 Starting TLS\r\n");
    // Each connection gets its own SSL object from the shared context. SSL_set_fd leaves the
    // socket's ownership alone, so freeing the object does not close it.
    const std::unique_ptr<SSL, SSLFree> ssl(SSL_new(tls_->context.get()));
    if (!ssl || SSL_set_fd(ssl.get(), socket) != 1 || SSL_accept(ssl.get()) != 1) {
        return;
    }
    std::string pending;
    while (const auto command = tlsLine(ssl.get(), socket, pending, stop)) {
        {
            // The lock is released before reply runs, so the callback may call commands() and will
            // find the command it is answering.
            std::lock_guard lock(mutex_);
            // The password is dropped from the record, but reply below still gets the full line.
            commands_.push_back(verbOf(*command) == "PASS" ? "PASS" : *command);
        }
        // QUIT is answered before the loop ends, whatever the callback made of it.
        if (!tlsSend(ssl.get(), reply(*command) + "\r\n") || verbOf(*command) == "QUIT") {
            break;
        }
    }
    SSL_shutdown(ssl.get());
}

} // namespace quillmere::testing
