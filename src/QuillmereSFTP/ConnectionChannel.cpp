/*
 * Joins a socket and an eventfd so that a cut from one thread reaches a thread polling the pair.
 * cut() sets its flag before locking and attachSocket() reads it under the lock, so a socket
 * arriving around a cut is shut down by one or the other. close() sets closing_, runs the
 * callback, then sets closed_, which waiters watch.
 */
#include "QuillmereSFTP/ConnectionChannel.h"

#include "QuillmereCore/DurableFile.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <sys/socket.h>

namespace quillmere {

namespace {

FileDescriptor makeWakeEvent() {
    // Non-blocking, so consumeWake() returns at once when no wake is pending.
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        throwSystemError(errno, "eventfd");
    }
    return FileDescriptor(fd);
}

} // namespace

ConnectionChannel::ConnectionChannel(std::function<void()> onClosed)
    : wakeEvent_(makeWakeEvent()), onClosed_(std::move(onClosed)) {}

ConnectionChannel::~ConnectionChannel() {
    close();
}

void ConnectionChannel::attachSocket(FileDescriptor socket) {
    std::lock_guard lock(mutex_);
    socket_ = std::move(socket);
    if (isCut() && socket_.valid()) {
        ::shutdown(socket_.get(), SHUT_RDWR);
    }
}

int ConnectionChannel::socketDescriptor() const {
    std::lock_guard lock(mutex_);
    return socket_.get();
}

void ConnectionChannel::cut() noexcept {
    cut_.store(true, std::memory_order_release);
    {
        // shutdown() does not wait; holding the lock keeps close() from freeing the number meanwhile.
        std::lock_guard lock(mutex_);
        if (socket_.valid()) {
            ::shutdown(socket_.get(), SHUT_RDWR);
        }
    }
    wake();
}

void ConnectionChannel::wake() noexcept {
    const std::uint64_t one = 1;
    // The event adds up writes: three wakes leave 3, and a single read resets it to 0.
    [[maybe_unused]] auto written = ::write(wakeEvent_.get(), &one, sizeof one);
}

void ConnectionChannel::consumeWake() noexcept {
    std::uint64_t value = 0;
    [[maybe_unused]] auto read = ::read(wakeEvent_.get(), &value, sizeof value);
}

void ConnectionChannel::close() noexcept {
    std::function<void()> onClosed;
    {
        std::lock_guard lock(mutex_);
        // A second caller returns here, possibly before the first has finished; waitUntilClosed()
        // waits for the end.
        if (closing_) {
            return;
        }
        closing_ = true;
        socket_.reset();
        // Moved out to run without the lock, so the callback may call methods that take mutex_.
        onClosed = std::move(onClosed_);
    }
    // Waiters are released only after the closed line is written, so a close() that returns has left its
    // trace in the log.
    if (onClosed) {
        onClosed();
    }
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    closedCondition_.notify_all();
}

bool ConnectionChannel::isClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void ConnectionChannel::waitUntilClosed() const {
    std::unique_lock lock(mutex_);
    closedCondition_.wait(lock, [&] { return closed_; });
}

} // namespace quillmere
