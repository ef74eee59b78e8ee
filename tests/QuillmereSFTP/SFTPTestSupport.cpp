/*
 * Gives the SFTP tests a log they can query, a byte stream over a plain socket, and a session
 * assembled over an in-process peer. Log records may arrive on one thread and be read on another,
 * so a mutex guards them and readers work on copies. PeerConnection builds its parts in the order
 * they depend on each other: log, diagnostics and control first, then the channel that receives
 * the peer's client socket, and last the session whose transport uses that same socket.
 */
#include "SFTPTestSupport.h"

#include "QuillmereSFTP/ChannelControl.h"
#include "QuillmereSFTP/ConnectionChannel.h"
#include "QuillmereSFTP/ConnectionErrors.h"
#include "QuillmereSFTP/SFTPDiagnostics.h"
#include "QuillmereSFTP/SFTPSession.h"
#include "SFTPTestPeer.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

// An exception travels from the I/O thread to the caller inside a future; its reference count lives in the
// uninstrumented C++ runtime, so ThreadSanitizer cannot see that the last release happens after every
// reader is done with it.
extern "C" const char* __tsan_default_suppressions() {
    return "race:std::__exception_ptr::exception_ptr::_M_release\n";
}

namespace quillmere::testing {

void RecordingLogSink::write(LogLevel level, std::string_view message, const std::source_location& location) {
    {
        // The inner scope releases the mutex before the notification, so a woken waiter can take
        // it at once to scan the records.
        std::lock_guard lock(mutex_);
        records_.push_back(
            Record{level, std::string(message), location.file_name(), location.function_name()});
    }
    written_.notify_all();
}

bool RecordingLogSink::waitForMatching(std::string_view text, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The predicate runs under the mutex and is checked before the first wait, so a line written
    // earlier is found without waiting. At the limit it is evaluated once more and that result is
    // returned.
    return written_.wait_for(lock, limit, [&] {
        return std::any_of(records_.begin(), records_.end(), [&](const Record& record) {
            return record.message.find(text) != std::string::npos;
        });
    });
}

std::vector<RecordingLogSink::Record> RecordingLogSink::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> RecordingLogSink::messages() const {
    std::vector<std::string> result;
    // records() returns a copy, so no lock is held while looping.
    for (const auto& record : records()) {
        result.push_back(record.message);
    }
    return result;
}

std::vector<RecordingLogSink::Record> RecordingLogSink::matching(std::string_view text) const {
    std::vector<Record> result;
    for (const auto& record : records()) {
        if (record.message.find(text) != std::string::npos) {
            result.push_back(record);
        }
    }
    return result;
}

SFTPTransport::Received SocketTransport::receive(std::span<std::uint8_t> buffer, std::chrono::milliseconds) {
    // The wait the caller allows is ignored: with nothing to read this returns at once with zero
    // bytes and no end flag. The buffer must not be empty, since a count of 0 is taken as the end
    // of the stream.
    const auto count = ::recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (count > 0) {
        return {std::size_t(count), false};
    }
    if (count == 0) {
        return {0, true};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return {0, false};
    }
    throw SystemCallError("recv", errno);
}

std::size_t SocketTransport::send(std::span<const std::uint8_t> data) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, and so an exception, where
    // SIGPIPE would end the test process. Fewer bytes than given may be accepted; 0 means try
    // again later.
    const auto count = ::send(socket_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (count >= 0) {
        return std::size_t(count);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return 0;
    }
    throw SystemCallError("send", errno);
}

short SocketTransport::pollEvents(bool outputPending) {
    // POLLOUT is asked for only with output pending, because a socket with free buffer space is
    // writable and would make poll return immediately.
    return short(POLLIN | (outputPending ? POLLOUT : 0));
}

ConnectionProfile testProfile() {
    return ConnectionProfile::make(UUID::random(), "Peer", "127.0.0.1", 22, "user", ConnectionProtocol::sftp,
                                   AuthenticationMethod::password, UUID::random(), ".", 4);
}

PeerConnection::PeerConnection(SFTPTestPeer& peer, std::chrono::nanoseconds timeout)
    : log(std::make_shared<RecordingLogSink>()),
      diagnostics(std::make_shared<SFTPDiagnostics>(testProfile(), log)),
      control(std::make_shared<ChannelControl>(diagnostics)) {
    // The callback holds its own reference to the diagnostics, so it stays valid even if it runs
    // after this object is gone.
    channel =
        std::make_shared<ConnectionChannel>([diagnostics = diagnostics] { diagnostics->socketClosed(); });
    channel->attachSocket(peer.takeClientSocket());
    control->attach(channel);
    diagnostics->enter("ready");
    // The socket must be attached by now, since the transport copies the descriptor number here.
    // SocketTransport does not close it.
    session = startSFTPSession(std::make_unique<SocketTransport>(channel->socketDescriptor()), channel,
                               control, diagnostics, timeout);
}

} // namespace quillmere::testing
