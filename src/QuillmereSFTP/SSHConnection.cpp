#include "QuillmereSFTP/SSHConnection.h"

#include "QuillmereSFTP/ConnectionErrors.h"
#include "QuillmereSFTP/HostValidator.h"
#include "QuillmereSFTP/SFTPError.h"
#include "QuillmereSFTP/SFTPTransport.h"
#include "QuillmereSFTP/SSHAuthentication.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace quillmere {

namespace {

constexpr const char* aesFirstCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
    "aes256-ctr,aes192-ctr,aes128-ctr";

template <class Value>
void setOption(ssh_session session, ssh_options_e option, const Value* value) {
    if (ssh_options_set(session, option, value) != SSH_OK) {
        throw SSHTransportError(SSHTransportError::Kind::sessionSetup);
    }
}

// The SFTP byte stream on an SSH channel. The session is in non-blocking mode; only the I/O thread
// calls in.
class LibsshSFTPTransport final : public SFTPTransport {
public:
    LibsshSFTPTransport(SSHSessionHandle session, SSHChannelHandle channel)
        : session_(std::move(session)), channel_(std::move(channel)) {}

    ~LibsshSFTPTransport() override { release(); }

    Received receive(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) override {
        // The count asked for is also the window libssh grants the server, so a large buffer lets the server
        // keep a whole read window in flight.
        const auto count = std::uint32_t(std::min<std::size_t>(buffer.size(), INT_MAX));
        // libssh takes the socket's bytes 4 KiB at a time and returns only once an SSH packet (up to 32 KiB)
        // is complete; allowed to wait, it goes on reading until then instead of returning empty-handed
        // after every 4 KiB, which would cost the caller a poll() each time.
        const int received =
            ssh_channel_read_timeout(channel_.get(), buffer.data(), count, 0, static_cast<int>(wait.count()));
        if (received > 0) {
            return {std::size_t(received), false};
        }
        if (received == SSH_ERROR) {
            // libssh reports a lost socket as an error of the session; either way nothing more will come.
            return {0, true};
        }
        if (ssh_channel_is_eof(channel_.get()) || ssh_channel_is_closed(channel_.get())) {
            return {0, true};
        }
        return {0, false};
    }

    std::size_t send(std::span<const std::uint8_t> data) override {
        const auto count = std::uint32_t(std::min<std::size_t>(data.size(), INT_MAX));
        const int sent = ssh_channel_write(channel_.get(), data.data(), count);
        if (sent == SSH_AGAIN) {
            return 0;
        }
        if (sent < 0) {
            throw SSHTransportError(SSHTransportError::Kind::channelStream);
        }
        return std::size_t(sent);
    }

    short pollEvents(bool) override {
        // Output libssh could not write yet waits in its own buffer; ask for POLLOUT only then, since the
        // socket is nearly always writable.
        if (ssh_get_status(session_.get()) & SSH_WRITE_PENDING) {
            ssh_blocking_flush(session_.get(), 0);
            if (ssh_get_status(session_.get()) & SSH_WRITE_PENDING) {
                return POLLIN | POLLOUT;
            }
        }
        return POLLIN;
    }

    void release() noexcept override {
        // The channel belongs to the session and must go first.
        channel_.reset();
        session_.reset();
    }

private:
    SSHSessionHandle session_;
    SSHChannelHandle channel_;
};

std::string hostKeyLine(ssh_session session) {
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(session, &raw) != SSH_OK || raw == nullptr) {
        throw SSHTransportError(SSHTransportError::Kind::hostKeyUnavailable);
    }
    SSHKeyHandle key(raw);
    char* base64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key.get(), &base64) != SSH_OK || base64 == nullptr) {
        throw SSHTransportError(SSHTransportError::Kind::hostKeyUnavailable);
    }
    SSHStringHandle encoded(base64);
    const char* type = ssh_key_type_to_char(ssh_key_type(key.get()));
    if (type == nullptr) {
        throw SSHTransportError(SSHTransportError::Kind::hostKeyUnavailable);
    }
    return std::string(type) + " " + encoded.get();
}

void authenticate(ssh_session session, const AuthenticationOffer& offer) {
    const bool password = offer.kind() == AuthenticationOffer::Kind::password;
    const int result = password ? ssh_userauth_password(session, nullptr, offer.passwordText().c_str())
                                : ssh_userauth_publickey(session, nullptr, offer.key());
    if (result == SSH_AUTH_SUCCESS) {
        return;
    }
    if (result == SSH_AUTH_ERROR || result == SSH_AUTH_AGAIN) {
        throw SSHTransportError(SSHTransportError::Kind::authenticationExchange);
    }
    const int methods = ssh_userauth_list(session, nullptr);
    if (password && (methods & SSH_AUTH_METHOD_PASSWORD) == 0) {
        throw SSHClientError(SSHClientError::Case::passwordAuthenticationUnavailable);
    }
    if (!password && (methods & SSH_AUTH_METHOD_PUBLICKEY) == 0) {
        throw SSHClientError(SSHClientError::Case::publicKeyAuthenticationUnavailable);
    }
    throw SSHClientError(SSHClientError::Case::allAuthenticationOptionsFailed);
}

} // namespace

bool processorHasAESInstructions() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("aes");
#elif defined(__aarch64__)
    return (getauxval(AT_HWCAP) & HWCAP_AES) != 0;
#else
    return false;
#endif
}

SSHConnection SSHConnection::establish(const Parameters& parameters, const HostValidator& validator,
                                       const AuthenticationOffer& offer) {
    SSHSessionHandle session(ssh_new());
    if (!session) {
        throw SSHTransportError(SSHTransportError::Kind::sessionSetup);
    }
    const int logLevel = SSH_LOG_NOLOG;
    setOption(session.get(), SSH_OPTIONS_LOG_VERBOSITY, &logLevel);
    // Nothing from the user's or the system's SSH configuration: the profile alone decides.
    const bool processConfiguration = false;
    setOption(session.get(), SSH_OPTIONS_PROCESS_CONFIG, &processConfiguration);
    setOption(session.get(), SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    setOption(session.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    // The address we connected to (never parsed for "user@"), then the user name as it stands.
    setOption(session.get(), SSH_OPTIONS_HOST, parameters.numericHost.c_str());
    setOption(session.get(), SSH_OPTIONS_USER, offer.username().c_str());
    const unsigned int port = parameters.port;
    setOption(session.get(), SSH_OPTIONS_PORT, &port);
    const long timeoutSeconds =
        long(std::chrono::ceil<std::chrono::seconds>(parameters.libraryTimeout).count());
    setOption(session.get(), SSH_OPTIONS_TIMEOUT, &timeoutSeconds);
    const int noDelay = 1;
    setOption(session.get(), SSH_OPTIONS_NODELAY, &noDelay);
    if (processorHasAESInstructions()) {
        setOption(session.get(), SSH_OPTIONS_CIPHERS_C_S, aesFirstCiphers);
        setOption(session.get(), SSH_OPTIONS_CIPHERS_S_C, aesFirstCiphers);
    }
    socket_t duplicate = ::fcntl(parameters.socket, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
        throw SystemCallError("fcntl", errno);
    }
    if (ssh_options_set(session.get(), SSH_OPTIONS_FD, &duplicate) != SSH_OK) {
        ::close(duplicate);
        throw SSHTransportError(SSHTransportError::Kind::sessionSetup);
    }

    if (ssh_connect(session.get()) != SSH_OK) {
        throw SSHTransportError(SSHTransportError::Kind::handshake);
    }
    validator.validate(hostKeyLine(session.get()));
    authenticate(session.get(), offer);
    return SSHConnection(std::move(session));
}

std::unique_ptr<SFTPTransport> SSHConnection::openSFTP() && {
    SSHChannelHandle channel(ssh_channel_new(session_.get()));
    if (!channel || ssh_channel_open_session(channel.get()) != SSH_OK) {
        throw SSHClientError(SSHClientError::Case::channelOpenFailed);
    }
    if (ssh_channel_request_subsystem(channel.get(), "sftp") != SSH_OK) {
        throw SFTPError::subsystemRefused();
    }
    ssh_set_blocking(session_.get(), 0);
    return std::make_unique<LibsshSFTPTransport>(std::move(session_), std::move(channel));
}

} // namespace quillmere
