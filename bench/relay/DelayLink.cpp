#include "DelayLink.h"

#include "QuillmereCore/DurableFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <utility>

namespace quillmere::bench {

namespace {

using Clock = std::chrono::steady_clock; // CLOCK_MONOTONIC, the timer's clock

constexpr auto disarmed = Clock::time_point::max();
constexpr std::uint32_t wakeTag = 2;
constexpr std::uint32_t timerTag = 3;

// Memory for a ring, mapped on first use. Huge pages where the kernel has them: the first pass through a
// ring of small pages costs a page fault per 4 KiB, which on some virtual machines is slower than the link.
class RingMemory {
public:
    explicit RingMemory(std::size_t size) : size_(size) {}
    RingMemory(const RingMemory&) = delete;
    RingMemory& operator=(const RingMemory&) = delete;
    ~RingMemory() {
        if (bytes_ != nullptr) {
            munmap(bytes_, size_);
        }
    }

    char* get() {
        if (bytes_ == nullptr) {
            void* mapped = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (mapped == MAP_FAILED) {
                throwSystemError(errno, "mmap");
            }
            madvise(mapped, size_, MADV_HUGEPAGE); // advice only: small pages work too
            bytes_ = static_cast<char*>(mapped);
        }
        return bytes_;
    }

private:
    std::size_t size_;
    char* bytes_ = nullptr;
};

// Bytes read from one socket and not yet written to the other, in a ring allocated once (a buffer per read
// would cost an allocation, page faults and a copy for every read). Positions count bytes since the start of
// the stream; `marks` says from which position on the bytes read at one time become due.
class Direction {
public:
    Direction(int from, int to, DelayLink::Options options)
        : from_(from), to_(to), options_(options), ring_(options.bufferLimit) {}

    bool ended() const { return endDue_.has_value(); }
    bool closed() const { return closed_; }

    // Reads what the socket has, as far as the ring has room. Nullopt when the socket failed, else whether
    // anything happened (bytes or the end of the stream).
    std::optional<bool> receive(bool& readable) {
        bool moved = false;
        while (readable && !ended() && buffered() < options_.bufferLimit) {
            iovec parts[2];
            const int count = freeSpace(parts);
            const ssize_t got = ::readv(from_, parts, count);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    readable = false;
                    break;
                }
                return std::nullopt;
            }
            moved = true;
            const auto due = Clock::now() + options_.delay;
            if (got == 0) {
                endDue_ = due;
                readable = false;
                break;
            }
            received_ += static_cast<std::uint64_t>(got);
            marks_.push_back(Mark{received_, due});
        }
        return moved;
    }

    // Writes every byte that is due, then passes on the end of the stream when that is due. Nullopt when the
    // receiving socket failed (reset, or closed while data was still on its way), else whether anything
    // happened.
    std::optional<bool> send(bool& writable, Clock::time_point now) {
        bool moved = false;
        while (writable) {
            const std::uint64_t dueEnd = dueUpTo(now);
            if (dueEnd == sent_) {
                break;
            }
            iovec parts[2];
            const int count = pending(dueEnd, parts);
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = static_cast<std::size_t>(count);
            const ssize_t put = ::sendmsg(to_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (put < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    writable = false;
                    break;
                }
                return std::nullopt;
            }
            moved = true;
            sent_ += static_cast<std::uint64_t>(put);
            while (!marks_.empty() && marks_.front().end <= sent_) {
                marks_.pop_front();
            }
            if (sent_ == received_) {
                ringStart_ = sent_; // empty: start over at the front, so a slow link touches few pages
            }
        }
        if (ended() && !closed_ && sent_ == received_ && *endDue_ <= now) {
            // ENOTCONN: the peer is gone already; the direction is over either way.
            ::shutdown(to_, SHUT_WR);
            closed_ = true;
            moved = true;
        }
        return moved;
    }

    // When this direction next has something to do that no socket event will announce.
    Clock::time_point nextDeadline(bool writable) const {
        if (!writable) {
            return disarmed; // the writable event comes first
        }
        if (!marks_.empty()) {
            return marks_.front().due;
        }
        if (ended() && !closed_) {
            return *endDue_;
        }
        return disarmed;
    }

private:
    struct Mark {
        std::uint64_t end;     // bytes before this position...
        Clock::time_point due; // ...may leave from this time on
    };

    std::size_t buffered() const { return static_cast<std::size_t>(received_ - sent_); }

    std::uint64_t dueUpTo(Clock::time_point now) const {
        std::uint64_t end = sent_;
        for (const Mark& mark : marks_) {
            if (mark.due > now) {
                break;
            }
            end = mark.end;
        }
        return end;
    }

    // The ring's bytes from position `begin` for `length` bytes, as one or two parts.
    int parts(std::uint64_t begin, std::size_t length, iovec* parts) {
        const std::size_t capacity = options_.bufferLimit;
        const std::size_t offset = static_cast<std::size_t>((begin - ringStart_) % capacity);
        const std::size_t first = std::min(length, capacity - offset);
        char* const ring = ring_.get();
        parts[0] = iovec{ring + offset, first};
        if (first == length) {
            return 1;
        }
        parts[1] = iovec{ring, length - first};
        return 2;
    }

    int freeSpace(iovec* result) { return parts(received_, options_.bufferLimit - buffered(), result); }
    int pending(std::uint64_t end, iovec* result) {
        return parts(sent_, static_cast<std::size_t>(end - sent_), result);
    }

    int from_;
    int to_;
    DelayLink::Options options_;
    RingMemory ring_;
    std::uint64_t ringStart_ = 0; // the position at the ring's first byte
    std::uint64_t received_ = 0;
    std::uint64_t sent_ = 0;
    std::deque<Mark> marks_;
    std::optional<Clock::time_point> endDue_; // set once `from` ended its stream
    bool closed_ = false;                     // `to`'s sending half is shut down
};

void prepareSocket(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        throwSystemError(errno, "fcntl");
    }
    // Small messages (protocol replies) must leave when due, not wait for more data.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void addToEpoll(int epoll, int fd, std::uint32_t events, std::uint32_t tag) {
    epoll_event event{};
    event.events = events;
    event.data.u32 = tag;
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) < 0) {
        throwSystemError(errno, "epoll_ctl");
    }
}

// Fires at `deadline`; `disarmed` stops it.
void armTimer(int timer, Clock::time_point deadline) {
    itimerspec value{};
    if (deadline != disarmed) {
        const auto nanoseconds =
            std::max<std::int64_t>(1, std::chrono::nanoseconds(deadline.time_since_epoch()).count());
        value.it_value.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
        value.it_value.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
    }
    if (timerfd_settime(timer, TFD_TIMER_ABSTIME, &value, nullptr) < 0) {
        throwSystemError(errno, "timerfd_settime");
    }
}

} // namespace

DelayLink::DelayLink(FileDescriptor first, FileDescriptor second, Options options)
    : first_(std::move(first)), second_(std::move(second)), options_(options) {}

void DelayLink::run(int wakeFD) {
    // Both sockets close when this returns, however it returns.
    const FileDescriptor sockets[2] = {std::move(first_), std::move(second_)};
    prepareSocket(sockets[0].get());
    prepareSocket(sockets[1].get());

    const FileDescriptor epoll(epoll_create1(EPOLL_CLOEXEC));
    const FileDescriptor timer(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!epoll || !timer) {
        throwSystemError(errno, "epoll_create1 or timerfd_create");
    }
    addToEpoll(epoll.get(), wakeFD, EPOLLIN, wakeTag);
    addToEpoll(epoll.get(), timer.get(), EPOLLIN, timerTag);
    // Edge-triggered: an event only says that a socket became readable or writable; the flags below remember
    // it until a read or write would block. A full ring or a write not yet due thus costs no wake-ups, and a
    // socket that hung up is not reported again and again.
    for (std::uint32_t side = 0; side < 2; ++side) {
        addToEpoll(epoll.get(), sockets[side].get(), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, side);
    }
    bool readable[2] = {true, true};
    bool writable[2] = {true, true};
    Direction directions[2] = {Direction(sockets[0].get(), sockets[1].get(), options_),
                               Direction(sockets[1].get(), sockets[0].get(), options_)};

    auto armed = disarmed;
    while (true) {
        // Until neither direction can move: with edge-triggered events, nothing would announce what is left.
        bool moving = true;
        while (moving) {
            moving = false;
            for (int side = 0; side < 2; ++side) {
                const int other = 1 - side;
                const auto received = directions[side].receive(readable[side]);
                const auto sent = directions[side].send(writable[other], Clock::now());
                if (!received || !sent) {
                    return;
                }
                moving = moving || *received || *sent;
            }
        }
        if (directions[0].closed() && directions[1].closed()) {
            return;
        }
        const auto deadline =
            std::min(directions[0].nextDeadline(writable[1]), directions[1].nextDeadline(writable[0]));
        if (deadline != armed) {
            armTimer(timer.get(), deadline);
            armed = deadline;
        }

        epoll_event events[8];
        const int count = epoll_wait(epoll.get(), events, 8, -1);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwSystemError(errno, "epoll_wait");
        }
        for (int index = 0; index < count; ++index) {
            const std::uint32_t tag = events[index].data.u32;
            const std::uint32_t flags = events[index].events;
            if (tag == wakeTag) {
                return;
            }
            if (tag == timerTag) {
                std::uint64_t expirations = 0;
                [[maybe_unused]] const auto ignored = ::read(timer.get(), &expirations, sizeof expirations);
                armed = disarmed; // a one-shot timer that fired is disarmed
                continue;
            }
            if (flags & EPOLLERR) {
                return; // reset or refused: nothing more can be delivered either way
            }
            if (flags & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) {
                readable[tag] = true;
            }
            if (flags & EPOLLOUT) {
                writable[tag] = true;
            }
        }
    }
}

} // namespace quillmere::bench
