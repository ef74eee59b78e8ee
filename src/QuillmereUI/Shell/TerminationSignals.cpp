/*
 * Turns a POSIX signal into a Qt signal in two halves: in signal context the handler puts one byte
 * into a socket pair, and later the event loop finds the other end readable and drain() emits
 * received() for each byte. The halves share only an atomic descriptor and the socket. The
 * descriptor is published before the handlers go in and withdrawn after the old ones are back.
 */
#include "QuillmereUI/Shell/TerminationSignals.h"

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace quillmere {

namespace {

// The write end of the current instance's socket pair, or -1: all a signal handler can reach.
std::atomic<int> handlerDescriptor{-1};

extern "C" void writeSignalNumber(int signalNumber) {
    // send() may change errno, and the interrupted code may be about to read its own value.
    const int savedErrno = errno;
    if (const int fd = handlerDescriptor.load(); fd >= 0) {
        const auto byte = static_cast<unsigned char>(signalNumber);
        // A full socket already holds a byte for the loop to find; losing this one changes nothing.
        [[maybe_unused]] const ssize_t written = ::send(fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    errno = savedErrno;
}

void install(int signalNumber, struct sigaction& previous) {
    struct sigaction action {};
    action.sa_handler = writeSignalNumber;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(signalNumber, &action, &previous) != 0) {
        throw std::system_error(errno, std::generic_category(), "sigaction");
    }
}

} // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
        throw std::system_error(errno, std::generic_category(), "socketpair");
    }
    readEnd_.reset(ends[0]);
    writeEnd_.reset(ends[1]);
    // The exchange succeeds only from -1, which is how a second instance is refused before it
    // touches any handler.
    int expected = -1;
    if (!handlerDescriptor.compare_exchange_strong(expected, writeEnd_.get())) {
        throw std::logic_error("TerminationSignals: another instance exists");
    }
    try {
        install(SIGTERM, previousTerm_);
        try {
            install(SIGINT, previousInt_);
        } catch (...) {
            ::sigaction(SIGTERM, &previousTerm_, nullptr);
            throw;
        }
    } catch (...) {
        handlerDescriptor.store(-1);
        throw;
    }
    notifier_ = new QSocketNotifier(readEnd_.get(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::drain);
}

TerminationSignals::~TerminationSignals() {
    ::sigaction(SIGTERM, &previousTerm_, nullptr);
    ::sigaction(SIGINT, &previousInt_, nullptr);
    handlerDescriptor.store(-1);
}

void TerminationSignals::drain() {
    unsigned char bytes[16];
    for (;;) {
        const ssize_t count = ::recv(readEnd_.get(), bytes, sizeof(bytes), 0);
        // The socket is non-blocking, so once emptied it ends the loop with -1 instead of stalling
        // the main thread. SIGTERM and then SIGINT waiting together are read as bytes 15 and 2,
        // and give received(15), then received(2).
        if (count <= 0) {
            return;
        }
        for (ssize_t index = 0; index < count; ++index) {
            Q_EMIT received(bytes[index]);
        }
    }
}

} // namespace quillmere
