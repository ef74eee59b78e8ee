#pragma once

#include "QuillmereCore/FileDescriptor.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace quillmere {

// Runs short actions when deadlines on the continuous clock (CLOCK_BOOTTIME, which keeps counting while the
// machine sleeps) pass. One thread serves every deadline of the process: it waits on a timer descriptor
// armed for the earliest deadline, so an operation's time limit costs an entry in a map, not a thread.
// Actions run on the service's thread and must only flag and wake (abort a connection, wake an I/O loop).
class DeadlineService {
public:
    using Token = std::uint64_t;

    DeadlineService();
    ~DeadlineService();
    DeadlineService(const DeadlineService&) = delete;
    DeadlineService& operator=(const DeadlineService&) = delete;

    // The service of the process, started on first use.
    static DeadlineService& shared();

    // Runs `action` once the continuous clock reaches `deadline` (continuousTimeNow() units).
    Token schedule(std::chrono::nanoseconds deadline, std::function<void()> action);

    // Removes a scheduled action. True when it was removed before it ran. When the action is running at
    // that moment, waits for it to finish (except on the service's own thread), so that after cancel()
    // the action neither runs nor is running.
    bool cancel(Token token);

private:
    void run(std::stop_token stop);
    void armTimer();
    void wake();

    struct Entry {
        std::chrono::nanoseconds deadline;
        std::function<void()> action;
    };

    FileDescriptor timer_;
    FileDescriptor wakeEvent_;
    std::mutex mutex_;
    std::condition_variable finished_;
    std::map<Token, Entry> entries_;
    std::multimap<std::chrono::nanoseconds, Token> byDeadline_;
    Token nextToken_ = 1;
    Token running_ = 0;
    std::jthread thread_;
};

} // namespace quillmere
