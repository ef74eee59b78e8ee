#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quillmere {

// The byte stream that carries SFTP packets: the "sftp" subsystem channel of an SSH session in the
// application, a plain socket in the tests' in-process peer. Used only by the connection's I/O thread, which
// waits in poll() on the channel's socket with the events pollEvents() asks for; receive() waits only as
// long as it is allowed to.
class SFTPTransport {
public:
    virtual ~SFTPTransport() = default;

    struct Received {
        std::size_t count = 0;
        bool ended = false; // the peer closed the stream; nothing more will come
    };

    // Copies bytes that have arrived into `buffer`, waiting at most `wait` for some (zero: not at all).
    // {0, false} when nothing is there. Throws when the stream failed.
    virtual Received receive(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) = 0;
    // Takes as many bytes as can go out now; throws when the stream failed.
    virtual std::size_t send(std::span<const std::uint8_t> data) = 0;
    // The poll() events to wait for on the socket; `outputPending` when the caller has bytes that send()
    // did not take.
    virtual short pollEvents(bool outputPending) = 0;
    // The I/O loop has ended: release the stream's resources (the socket itself is closed afterwards by
    // its channel).
    virtual void release() noexcept {}
};

} // namespace quillmere
