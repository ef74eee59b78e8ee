#pragma once

#include "QuillmereCore/FileDescriptor.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace quillmere {

// The transport end of one connection: our TCP socket (or, in tests, one end of a socket pair) and a wake
// event that the connect routine and the I/O loop wait on beside it. cut() shuts the socket down in both
// directions and wakes every waiter, from any thread, at any time, more than once; the socket itself is
// closed only by its owner with close(), so a cut never races with the reuse of a descriptor number.
class ConnectionChannel {
public:
    // `onClosed` runs once, when close() closes the socket (the connection's socket-closed line).
    explicit ConnectionChannel(std::function<void()> onClosed = {});
    ~ConnectionChannel();
    ConnectionChannel(const ConnectionChannel&) = delete;
    ConnectionChannel& operator=(const ConnectionChannel&) = delete;

    // Hands the connected socket to the channel. When the channel was cut already, the socket is shut
    // down at once.
    void attachSocket(FileDescriptor socket);
    int socketDescriptor() const;
    int wakeDescriptor() const { return wakeEvent_.get(); }

    void cut() noexcept;
    bool isCut() const noexcept { return cut_.load(std::memory_order_acquire); }

    // Wakes whoever waits on wakeDescriptor(); consumeWake() resets the event.
    void wake() noexcept;
    void consumeWake() noexcept;

    // Closes the socket (once) and releases everyone in waitUntilClosed().
    void close() noexcept;
    bool isClosed() const;
    void waitUntilClosed() const;

private:
    FileDescriptor wakeEvent_;
    std::function<void()> onClosed_;
    mutable std::mutex mutex_;
    mutable std::condition_variable closedCondition_;
    FileDescriptor socket_;
    bool closing_ = false;
    bool closed_ = false;
    std::atomic<bool> cut_{false};
};

} // namespace quillmere
