#pragma once

#include "QuillmereCore/ConnectionCredential.h"
#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereCore/CredentialReader.h"
#include "QuillmereCore/RemoteSession.h"

#include <chrono>
#include <exception>
#include <memory>
#include <stop_token>

namespace quillmere {

class DeadlineService;
class SFTPLogSink;

// Turns a saved SFTP profile into an open remote session: credential, TCP connection, SSH with the
// profile's host-key check and authentication, the SFTP subsystem. Every call opens a new connection.
namespace SFTPConnection {

inline constexpr std::chrono::seconds connectionTimeout{30};
inline constexpr std::chrono::seconds tcpConnectTimeout{20};

// What a connection attempt may be given besides the profile and credential; the defaults are the
// application's. Tests shorten the limits and record the log.
struct Settings {
    // The budget of the whole connection work, and each operation's limit on the session.
    std::chrono::nanoseconds timeout = connectionTimeout;
    std::chrono::nanoseconds tcpConnectTimeout = SFTPConnection::tcpConnectTimeout;
    std::shared_ptr<SFTPLogSink> log;     // an AppLogger of the category "sftp" when null
    DeadlineService* deadlines = nullptr; // the process's service when null
};

// The connect operation handed to the application: reads the profile's credential from `credentials`,
// which it keeps alive, and calls connect(). Safe to call from any thread, any number of times at once.
RemoteConnector connector(std::shared_ptr<CredentialReader> credentials, Settings settings = {});

// Reads the credential, then open() with the settings' budget. No credential, or a store that is not
// available, fails with RemoteError credentialsMissing before anything goes to the network; any other
// failure of the store is passed on unchanged.
std::shared_ptr<RemoteSession> connect(const ConnectionProfile& profile, CredentialReader& credentials,
                                       std::stop_token stop = {}, const Settings& settings = {});

// Connects with a credential in hand. Throws RemoteError or CancellationError only.
std::shared_ptr<RemoteSession> open(const ConnectionProfile& profile, const ConnectionCredential& credential,
                                    std::stop_token stop = {}, const Settings& settings = {});

// The one failure mapping of the client: CancellationError and RemoteError pass unchanged; everything of
// the SFTP, SSH and socket layers becomes the RemoteError its caller acts on.
std::exception_ptr remoteError(const std::exception_ptr& error);

} // namespace SFTPConnection

} // namespace quillmere
