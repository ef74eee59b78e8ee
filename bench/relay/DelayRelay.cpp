/*
 * Listens on a loopback port and carries each accepted connection to a fixed target through a
 * delaying link on its own thread. The constructor binds and listens, so clients can queue before
 * run starts accepting. In run, a single eventfd ties the accept loop and the links together: once
 * written it stays readable, which ends them all. Links that end earlier raise a flag, and the
 * accept loop drops them when the next client arrives.
 */
#include "DelayRelay.h"

#include "DelayLink.h"
#include "QuillmereCore/DurableFile.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <list>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace quillmere::bench {

namespace {

constexpr int listenBacklog = 128;

// The descriptor owns the socket from the start, so a throw here closes it.
FileDescriptor connectTo(const sockaddr_in& target) {
    FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        throwSystemError(errno, "socket");
    }
    while (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0) {
        if (errno != EINTR) {
            throwSystemError(errno, "connect to the relayed server");
        }
    }
    return socket;
}

void notify(int eventFD) {
    // An eventfd takes writes of exactly eight bytes and adds them to its counter. Any count above
    // zero keeps it readable, so notifying twice does no harm.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write(eventFD, &one, sizeof one);
}

// Wakes every waiter on `fd` when it goes out of scope.
struct Notifier {
    int fd;
    ~Notifier() { notify(fd); }
};

// One accepted connection and the thread that relays it.
struct RunningLink {
    // Shared with the thread, which holds its own copy of the pointer and so needs no reference
    // into the list.
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    // Destroying the entry joins this thread, so an entry removed before its link has ended would
    // block the remover.
    std::jthread thread;
};

} // namespace

sockaddr_in loopbackEndpoint(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        throw std::invalid_argument("expected HOST:PORT, got \"" + text + "\"");
    }
    std::string host = text.substr(0, colon);
    const std::string portText = text.substr(colon + 1);
    if (host == "localhost") {
        host = "127.0.0.1";
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        throw std::invalid_argument("\"" + host + "\" is not an IPv4 address");
    }
    if ((ntohl(address.sin_addr.s_addr) >> 24) != 127) {
        throw std::invalid_argument("\"" + host + "\" is not a loopback address");
    }
    // Allowing only digits, five at most, rules out signs and spaces and keeps stol from
    // overflowing. "65536" still gets through and is refused by the range check; an empty text
    // becomes 0 and is refused there too.
    const bool digits = !portText.empty() && portText.size() <= 5 &&
                        portText.find_first_not_of("0123456789") == std::string::npos;
    const long port = digits ? std::stol(portText) : 0;
    if (port < 1 || port > 65535) {
        throw std::invalid_argument("\"" + portText + "\" is not a port");
    }
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

DelayRelay::DelayRelay(Options options)
    : options_(options), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!listener_) {
        throwSystemError(errno, "socket");
    }
    const int one = 1;
    // Lets a restarted relay bind its port again while old connections linger in TIME_WAIT.
    setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(options_.listenPort);
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        throwSystemError(errno, "bind to 127.0.0.1:" + std::to_string(options_.listenPort));
    }
    if (::listen(listener_.get(), listenBacklog) < 0) {
        throwSystemError(errno, "listen");
    }
    // With a listenPort of 0 the kernel picks a free port, so the real one is read back from the
    // socket.
    socklen_t length = sizeof address;
    if (getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) < 0) {
        throwSystemError(errno, "getsockname");
    }
    port_ = ntohs(address.sin_port);
}

void DelayRelay::run(std::stop_token stop) {
    // Readable once stopping: the accept loop and every link wait on it, and nobody reads it back.
    const FileDescriptor wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        throwSystemError(errno, "eventfd");
    }
    // If stop was requested already, the callback runs right here and the loop is never entered.
    // It uses the eventfd by reference, which is declared earlier and so outlives it.
    const std::stop_callback onStop(stop, [&wake] { notify(wake.get()); });
    std::list<RunningLink> links;
    // Declared after the links so that it runs first: however this returns, the links end before they join.
    const Notifier endLinks{wake.get()};

    while (!stop.stop_requested()) {
        pollfd waits[2] = {{listener_.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwSystemError(errno, "poll");
        }
        if (waits[1].revents != 0) {
            break;
        }
        FileDescriptor client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            continue; // the client gave up before it was accepted, or a signal came first
        }
        // A raised flag means the thread is about to return, so the join in each removal is brief.
        links.remove_if([](const RunningLink& link) { return link.finished->load(); });
        RunningLink& link = links.emplace_back();
        // Connecting to the target happens on the new thread, so a slow connect doesn't hold up
        // accepting. Capturing this is sound because run joins all links before it returns.
        link.thread = std::jthread(
            [this, client = std::move(client), finished = link.finished, wakeFD = wake.get()]() mutable {
                // An exception leaving a thread's function would terminate the whole process;
                // caught here, a failed connect costs only this client.
                try {
                    DelayLink(std::move(client), connectTo(options_.target),
                              {options_.delay, options_.bufferLimit})
                        .run(wakeFD);
                } catch (const std::exception& error) {
                    std::fprintf(stderr, "relay: %s\n", error.what());
                }
                finished->store(true);
            });
    }
}

} // namespace quillmere::bench
