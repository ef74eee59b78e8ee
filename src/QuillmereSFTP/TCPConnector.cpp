/*
 * Turns a host name into a connected socket while staying responsive to a cut of the channel. The
 * lookup runs on a detached thread that reports through shared state and an eventfd; the addresses
 * it finds are then tried one after another with non-blocking sockets. Both stages wait in the
 * same poll loop, which watches the channel's wake descriptor beside the awaited one. An address
 * that fails adds an entry to a list, and that list becomes the final error only when no address
 * connects.
 */
#include "QuillmereSFTP/TCPConnector.h"

#include "QuillmereCore/Clock.h"
#include "QuillmereCore/ReceiveBuffer.h"
#include "QuillmereSFTP/ConnectionChannel.h"
#include "QuillmereSFTP/ConnectionErrors.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace quillmere {

namespace {

struct AddressInfoDeleter {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};
using AddressInfo = std::unique_ptr<addrinfo, AddressInfoDeleter>;

// The state a lookup thread shares with the connect routine, which may stop waiting for it at any time.
struct Lookup {
    std::mutex mutex;
    bool done = false;
    int code = 0;
    AddressInfo result;
    // Becomes readable once the fields above are filled in. Nothing reads the counter back, so a
    // lookup that ends before the wait begins is still noticed.
    FileDescriptor finished{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

[[noreturn]] void throwCancelled() {
    throw SystemCallError("connect", ECANCELED);
}

// Waits for `descriptor` to report `events`, or for the channel to be cut. False when `timeout` passed.
bool waitFor(int descriptor, short events, const ConnectionChannel& channel,
             std::chrono::nanoseconds deadline, bool bounded) {
    for (;;) {
        if (channel.isCut()) {
            throwCancelled();
        }
        int timeoutMs = -1;
        if (bounded) {
            const auto remaining = deadline - continuousTimeNow();
            if (remaining <= std::chrono::nanoseconds::zero()) {
                return false;
            }
            // Rounded up: with 0.4 ms left, poll gets 1 ms. Rounding down would give 0 and make
            // the loop spin until the deadline.
            timeoutMs = int(std::chrono::ceil<std::chrono::milliseconds>(remaining).count());
        }
        pollfd descriptors[2] = {{descriptor, events, 0}, {channel.wakeDescriptor(), POLLIN, 0}};
        const int ready = ::poll(descriptors, 2, timeoutMs);
        if (ready < 0 && errno != EINTR) {
            throw SystemCallError("poll", errno);
        }
        // Looked at again before readiness, so a cut wins when both arrive together. After EINTR
        // the loop goes round and works out the remaining time afresh.
        if (channel.isCut()) {
            throwCancelled();
        }
        // Any reported event counts, including POLLERR and POLLHUP, so true means the wait is
        // over, not that it succeeded.
        if (ready > 0 && descriptors[0].revents != 0) {
            return true;
        }
    }
}

AddressInfo resolve(const std::string& host, std::uint16_t port, const ConnectionChannel& channel) {
    // The thread holds its own reference, because a cut makes this function throw while
    // getaddrinfo may still be running and about to write its result here.
    auto lookup = std::make_shared<Lookup>();
    if (!lookup->finished.valid()) {
        throw SystemCallError("eventfd", errno);
    }
    std::thread([lookup, host, service = std::to_string(port)] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* result = nullptr;
        const int code = getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
        {
            // Taken only after getaddrinfo has returned, so the lock is never held during a slow
            // lookup.
            std::lock_guard lock(lookup->mutex);
            lookup->code = code;
            lookup->result.reset(code == 0 ? result : nullptr);
            lookup->done = true;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(lookup->finished.get(), &one, sizeof one);
    }).detach();

    // Unbounded: the empty deadline is ignored, and only an answer or a cut ends this wait.
    waitFor(lookup->finished.get(), POLLIN, channel, {}, false);
    std::lock_guard lock(lookup->mutex);
    if (lookup->code != 0) {
        throw NameResolutionError(host, port, lookup->code);
    }
    return std::move(lookup->result);
}

std::string numericHost(const sockaddr* address, socklen_t length) {
    char host[NI_MAXHOST] = {};
    if (getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
        return "?";
    }
    return host;
}

std::string addressText(const addrinfo& info, std::uint16_t port) {
    const std::string host = numericHost(info.ai_addr, info.ai_addrlen);
    return info.ai_family == AF_INET6 ? "[" + host + "]:" + std::to_string(port)
                                      : host + ":" + std::to_string(port);
}

void setOption(int socket, int level, int option) {
    const int one = 1;
    if (::setsockopt(socket, level, option, &one, sizeof one) != 0) {
        throw SystemCallError("setsockopt", errno);
    }
}

} // namespace

TCPConnection connectTCP(const std::string& host, std::uint16_t port, const ConnectionChannel& channel,
                         std::chrono::nanoseconds limit) {
    const AddressInfo addresses = resolve(host, port, channel);
    // Set after the lookup, whose time is therefore not counted, and shared by all addresses: with
    // a limit of 10 s, a first address refused after 3 s leaves 7 s for the rest.
    const auto deadline = continuousTimeNow() + limit;
    std::vector<ConnectError::Attempt> attempts;
    for (const addrinfo* info = addresses.get(); info != nullptr; info = info->ai_next) {
        const std::string text = addressText(*info, port);
        FileDescriptor socket(
            ::socket(info->ai_family, info->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, info->ai_protocol));
        if (!socket) {
            attempts.emplace_back(text, std::make_exception_ptr(SystemCallError("socket", errno)));
            continue;
        }
        setOption(socket.get(), SOL_SOCKET, SO_KEEPALIVE);
        setOption(socket.get(), IPPROTO_TCP, TCP_NODELAY);
        // EINPROGRESS is the normal answer of a non-blocking connect. One that succeeds at once
        // passes through the same wait, as its socket is already writable.
        if (::connect(socket.get(), info->ai_addr, info->ai_addrlen) != 0 && errno != EINPROGRESS) {
            attempts.emplace_back(text, std::make_exception_ptr(SystemCallError("connect", errno)));
            continue;
        }
        if (!waitFor(socket.get(), POLLOUT, channel, deadline, true)) {
            attempts.emplace_back(text, std::make_exception_ptr(SystemCallError("connect", ETIMEDOUT)));
            break; // the time for connecting is used up
        }
        int error = 0;
        socklen_t length = sizeof error;
        // A refused connection also ends the wait, so the outcome has to be read from the socket.
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            error = errno;
        }
        if (error != 0) {
            attempts.emplace_back(text, std::make_exception_ptr(SystemCallError("connect", error)));
            continue;
        }
        // Sized from the handshake's round trip: a connection over loopback or a local network gets a
        // receive buffer of its own, so that the server is not held back between the I/O thread's reads.
        quillmere_size_receive_buffer(socket.get(), socket.get());
        return TCPConnection{std::move(socket), numericHost(info->ai_addr, info->ai_addrlen), text};
    }
    throw ConnectError(std::move(attempts));
}

} // namespace quillmere
