/*
 * One thread sleeps in poll() on a timer descriptor and an event descriptor. schedule() files an
 * action under its token and its deadline, and writes to the event descriptor when the new
 * deadline comes first, so that the thread arms the timer again. After a wakeup run() takes out
 * the due entries one by one and calls them without holding the mutex. running_ names the action
 * being called, which lets cancel() wait for it.
 */
#include "QuillmereSFTP/DeadlineService.h"

#include "QuillmereCore/Clock.h"
#include "QuillmereCore/DurableFile.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <vector>

namespace quillmere {

namespace {

FileDescriptor makeTimer() {
    const int fd = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) {
        throwSystemError(errno, "timerfd_create");
    }
    return FileDescriptor(fd);
}

FileDescriptor makeEvent() {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        throwSystemError(errno, "eventfd");
    }
    return FileDescriptor(fd);
}

// Reads until the descriptor has nothing left, which ends the loop only because both descriptors
// are non-blocking. A descriptor left readable would make the next poll() return at once.
void drain(int fd) {
    std::uint64_t value = 0;
    while (::read(fd, &value, sizeof value) > 0) {
    }
}

} // namespace

DeadlineService::DeadlineService() : timer_(makeTimer()), wakeEvent_(makeEvent()) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

DeadlineService::~DeadlineService() {
    thread_.request_stop();
    // The stop request alone does not end a poll() without a timeout. The wakeup does, and the
    // jthread's destructor then joins; entries not yet due are dropped without running.
    wake();
}

DeadlineService& DeadlineService::shared() {
    static DeadlineService service;
    return service;
}

DeadlineService::Token DeadlineService::schedule(std::chrono::nanoseconds deadline,
                                                 std::function<void()> action) {
    bool earliest = false;
    Token token = 0;
    {
        std::lock_guard lock(mutex_);
        token = nextToken_++;
        entries_.emplace(token, Entry{deadline, std::move(action)});
        auto position = byDeadline_.emplace(deadline, token);
        // An equal key goes in behind those already there, so a tie needs no wakeup: with 50 and
        // 80 waiting, another 50 leaves the timer as it is, while 30 becomes the first and wakes
        // the thread.
        earliest = position == byDeadline_.begin();
    }
    if (earliest) {
        wake();
    }
    return token;
}

bool DeadlineService::cancel(Token token) {
    std::unique_lock lock(mutex_);
    auto entry = entries_.find(token);
    if (entry != entries_.end()) {
        // Several tokens may share a deadline, so the one to erase is looked for by token within
        // the range.
        auto range = byDeadline_.equal_range(entry->second.deadline);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == token) {
                byDeadline_.erase(it);
                break;
            }
        }
        entries_.erase(entry);
        return true;
    }
    // On the service's own thread the wait would never end, as running_ is reset only after the
    // action returns.
    if (std::this_thread::get_id() != thread_.get_id()) {
        finished_.wait(lock, [&] { return running_ != token; });
    }
    return false;
}

void DeadlineService::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeEvent_.get(), &one, sizeof one);
}

// The time is absolute, so a deadline already past fires at once. 2'500'000'000 ns becomes 2 s and
// 500'000'000 ns; with no entries the value stays zero.
void DeadlineService::armTimer() {
    itimerspec spec{};
    {
        std::lock_guard lock(mutex_);
        if (!byDeadline_.empty()) {
            auto deadline = byDeadline_.begin()->first;
            // An all-zero value disarms the timer; a deadline at or before the epoch of the clock must
            // still fire.
            if (deadline <= std::chrono::nanoseconds::zero()) {
                deadline = std::chrono::nanoseconds(1);
            }
            spec.it_value.tv_sec = static_cast<time_t>(deadline.count() / 1'000'000'000);
            spec.it_value.tv_nsec = static_cast<long>(deadline.count() % 1'000'000'000);
        }
    }
    timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
}

void DeadlineService::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        armTimer();
        pollfd descriptors[2] = {{timer_.get(), POLLIN, 0}, {wakeEvent_.get(), POLLIN, 0}};
        const int ready = ::poll(descriptors, 2, -1);
        if (ready < 0 && errno != EINTR) {
            continue;
        }
        drain(timer_.get());
        drain(wakeEvent_.get());

        const auto now = continuousTimeNow();
        for (;;) {
            std::function<void()> action;
            {
                std::lock_guard lock(mutex_);
                if (byDeadline_.empty() || byDeadline_.begin()->first > now) {
                    break;
                }
                const Token token = byDeadline_.begin()->second;
                byDeadline_.erase(byDeadline_.begin());
                auto entry = entries_.find(token);
                action = std::move(entry->second.action);
                entries_.erase(entry);
                // Set under the same lock that removes the entry, so cancel() finds the token
                // either in entries_ or here, with no gap between.
                running_ = token;
            }
            try {
                action();
            } catch (...) {
                // An action only flags and wakes; a failure there must not stop every other deadline.
            }
            // Whatever the action captured is released before cancel() may report it finished.
            action = nullptr;
            {
                std::lock_guard lock(mutex_);
                running_ = 0;
            }
            finished_.notify_all();
        }
    }
}

} // namespace quillmere
