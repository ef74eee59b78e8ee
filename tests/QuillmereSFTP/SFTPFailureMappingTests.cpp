/*
 * Checks how SFTPConnection::remoteError turns an error from the SFTP, SSH, socket, name lookup or
 * validation code into the RemoteError a caller can act on. The table test wraps each sample in an
 * exception pointer, converts it and compares the resulting case. The second test covers errors
 * that must come back as they went in.
 */
#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/ConnectionValidationError.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereSFTP/ConnectionErrors.h"
#include "QuillmereSFTP/SFTPConnection.h"
#include "QuillmereSFTP/SFTPError.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace quillmere {
namespace {

// An exception pointer can be inspected only by throwing it, so the converted error is rethrown
// and caught by type. Anything that is not a RemoteError gives nullopt, which the table test
// reports as a failure. The converted pointer must not be null, as rethrowing null is undefined.
std::optional<RemoteError> mapped(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(SFTPConnection::remoteError(error));
    } catch (const RemoteError& remote) {
        return remote;
    } catch (...) {
        return std::nullopt;
    }
}

// Shortens the tables below. The exception stored has the static type of the argument, so an error
// has to be passed as its own type, not through a base reference, for the mapping to recognise it.
template <class Error>
std::exception_ptr pointer(Error error) {
    return std::make_exception_ptr(std::move(error));
}

TEST(SFTPFailureMapping, EveryLayersErrorBecomesTheRemoteErrorItsCallerActsOn) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        RemoteError::Case expected;
    };
    // Only statuses 2 and 3 have a case of their own; 1, 4 and 7 all become disconnected. Replies
    // that break the format become invalidResponse. The same errno 111 gives disconnected when it
    // arrives alone but unreachable inside a ConnectError, where it means that no address could be
    // connected to. A plain std::runtime_error shows the fallback.
    const std::vector<Case> cases{
        {"no such file", pointer(SFTPError::status(2)), RemoteError::Case::fileNotFound},
        {"permission denied", pointer(SFTPError::status(3)), RemoteError::Case::permissionDenied},
        {"end of file", pointer(SFTPError::status(1)), RemoteError::Case::disconnected},
        {"failure", pointer(SFTPError::status(4)), RemoteError::Case::disconnected},
        {"connection lost", pointer(SFTPError::status(7)), RemoteError::Case::disconnected},
        {"malformed reply", pointer(SFTPError::malformedPacket(105)), RemoteError::Case::invalidResponse},
        {"unexpected reply", pointer(SFTPError::unexpectedReply(102)), RemoteError::Case::invalidResponse},
        {"oversized length", pointer(SFTPError::oversizedPacket(1u << 31)),
         RemoteError::Case::invalidResponse},
        {"closed channel", pointer(SFTPError::connectionClosed()), RemoteError::Case::disconnected},
        {"closed file", pointer(SFTPError::invalidHandle()), RemoteError::Case::disconnected},
        {"old version", pointer(SFTPError::unsupportedVersion(2)), RemoteError::Case::disconnected},
        {"no subsystem", pointer(SFTPError::subsystemRefused()), RemoteError::Case::disconnected},
        {"channel refused", pointer(SSHClientError(SSHClientError::Case::channelOpenFailed)),
         RemoteError::Case::disconnected},
        {"all options failed", pointer(SSHClientError(SSHClientError::Case::allAuthenticationOptionsFailed)),
         RemoteError::Case::authenticationFailed},
        {"no password method",
         pointer(SSHClientError(SSHClientError::Case::passwordAuthenticationUnavailable)),
         RemoteError::Case::authenticationFailed},
        {"transport", pointer(SSHTransportError(SSHTransportError::Kind::handshake)),
         RemoteError::Case::disconnected},
        {"refused", pointer(SystemCallError("connect", 111)), RemoteError::Case::disconnected},
        {"unknown host", pointer(NameResolutionError("nowhere.invalid", 22, -2)),
         RemoteError::Case::unreachable},
        {"no address took the connection",
         pointer(ConnectError({{"127.0.0.1:22", pointer(SystemCallError("connect", 111))}})),
         RemoteError::Case::unreachable},
        {"validation", pointer(ConnectionValidationError(ConnectionValidationError::Case::invalidHost)),
         RemoteError::Case::disconnected},
        {"anything else", pointer(std::runtime_error("boom")), RemoteError::Case::disconnected},
    };
    for (const auto& [name, error, expected] : cases) {
        const auto result = mapped(error);
        // Must be an assertion, because the next line dereferences the result.
        ASSERT_TRUE(result) << name;
        EXPECT_EQ(result->errorCase(), expected) << name;
    }
}

TEST(SFTPFailureMapping, RemoteErrorsAndCancellationPassUnchanged) {
    const auto approval = pointer(RemoteError::hostKeyApproval("ssh-ed25519 AAAA", "SHA256:x", true));
    // Comparing exception pointers compares identity, not contents: the very same exception object
    // has to come back. A rebuilt RemoteError of the same case would fail here, and could lose
    // details such as the host key and fingerprint.
    EXPECT_EQ(SFTPConnection::remoteError(approval), approval);
    const auto timedOut = pointer(RemoteError::timedOut());
    EXPECT_EQ(SFTPConnection::remoteError(timedOut), timedOut);
    const auto cancelled = pointer(CancellationError());
    EXPECT_EQ(SFTPConnection::remoteError(cancelled), cancelled);
}

} // namespace
} // namespace quillmere
