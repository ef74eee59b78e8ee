/*
 * Reduces the errors of the client's layers to the few RemoteError kinds a caller acts on.
 * remoteError() rethrows the stored exception to learn its type and picks the result in the
 * matching handler, leaving SFTP errors to mapSFTPError(). It always returns a non-null pointer,
 * so the result can be rethrown directly.
 */
#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereSFTP/ConnectionErrors.h"
#include "QuillmereSFTP/SFTPConnection.h"
#include "QuillmereSFTP/SFTPError.h"
#include "QuillmereSFTP/SFTPPacket.h"

namespace quillmere::SFTPConnection {

namespace {

RemoteError mapSFTPError(const SFTPError& error) {
    switch (error.errorCase()) {
    case SFTPError::Case::status:
        if (error.value() == static_cast<std::uint32_t>(sftp::StatusCode::noSuchFile)) {
            return RemoteError::fileNotFound();
        }
        if (error.value() == static_cast<std::uint32_t>(sftp::StatusCode::permissionDenied)) {
            return RemoteError::permissionDenied();
        }
        // Every other status ends up here, so a general failure reported by a working server also
        // reads as disconnected.
        return RemoteError::disconnected();
    case SFTPError::Case::malformedPacket:
    case SFTPError::Case::unexpectedReply:
    case SFTPError::Case::oversizedPacket:
        // The server answered, but not in a form we can trust: not a lost connection.
        return RemoteError::invalidResponse();
    case SFTPError::Case::unsupportedVersion:
    case SFTPError::Case::connectionClosed:
    case SFTPError::Case::invalidHandle:
    case SFTPError::Case::subsystemRefused:
        return RemoteError::disconnected();
    }
    return RemoteError::disconnected();
}

} // namespace

std::exception_ptr remoteError(const std::exception_ptr& error) {
    // Rethrowing a null pointer is undefined, so it is answered before the try block.
    if (!error) {
        return std::make_exception_ptr(RemoteError::disconnected());
    }
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        // Returning the same pointer keeps the original exception object, so mapping an error
        // twice does no harm.
        return error;
    } catch (const RemoteError&) {
        return error;
    } catch (const SFTPError& sftpError) {
        return std::make_exception_ptr(mapSFTPError(sftpError));
    } catch (const ConnectError&) {
        // No address took the connection (refused, unreachable, or no answer in time): there was never a
        // connection to be interrupted.
        return std::make_exception_ptr(RemoteError::unreachable());
    } catch (const NameResolutionError&) {
        return std::make_exception_ptr(RemoteError::unreachable());
    } catch (const SSHClientError& clientError) {
        if (clientError.errorCase() == SSHClientError::Case::channelOpenFailed) {
            return std::make_exception_ptr(RemoteError::disconnected());
        }
        // Applies to every SSHClientError case but channelOpenFailed; a case added later would
        // also be reported as failed authentication unless it is handled above.
        return std::make_exception_ptr(RemoteError::authenticationFailed());
    } catch (...) {
        // Anything unrecognised, such as std::bad_alloc, becomes disconnected, so no foreign
        // exception type gets through.
        return std::make_exception_ptr(RemoteError::disconnected());
    }
}

} // namespace quillmere::SFTPConnection
