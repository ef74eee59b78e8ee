#include "QuillmereLogging/SystemLog.h"

#include "QuillmereCore/Clock.h"

#include <atomic>
#include <chrono>
#include <string>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

namespace quillmere {

namespace {

constexpr const char* journalSocket = "/run/systemd/journal/socket";
constexpr std::chrono::seconds journalRecheckInterval{10};

// Sending to a journal that does not run still costs a failed system call per record; where none runs
// (containers, build machines) its socket is looked for again only every few seconds.
bool journalSocketExists() {
    return ::access(journalSocket, F_OK) == 0;
}

std::int64_t recheckTime(std::int64_t now) {
    return now + std::chrono::nanoseconds(journalRecheckInterval).count();
}

bool journalMayBeRunning() {
    static std::atomic<bool> present{journalSocketExists()};
    static std::atomic<std::int64_t> nextCheck{recheckTime(continuousTimeNow().count())};
    const std::int64_t now = continuousTimeNow().count();
    std::int64_t due = nextCheck.load(std::memory_order_relaxed);
    if (now >= due && nextCheck.compare_exchange_strong(due, recheckTime(now))) {
        present.store(journalSocketExists(), std::memory_order_relaxed);
    }
    return present.load(std::memory_order_relaxed);
}

} // namespace

int JournalSystemLog::priority(LogLevel level) {
    switch (level) {
    case LogLevel::debug:
        return LOG_DEBUG;
    case LogLevel::info:
        return LOG_INFO;
    case LogLevel::notice:
        return LOG_NOTICE;
    case LogLevel::warning:
        return LOG_WARNING;
    case LogLevel::error:
        return LOG_ERR;
    }
    return LOG_NOTICE;
}

void JournalSystemLog::write(LogLevel level, std::string_view category, std::string_view line,
                             const std::source_location& location) {
    if (!journalMayBeRunning()) {
        return;
    }
    // Fields go as separate vectors, so values need no formatting and may hold any bytes but a line feed,
    // which the record line never has.
    const std::string fields[] = {
        "MESSAGE=" + std::string(line),
        "PRIORITY=" + std::to_string(priority(level)),
        "CODE_FILE=" + std::string(location.file_name()),
        "CODE_LINE=" + std::to_string(location.line()),
        "CODE_FUNC=" + std::string(location.function_name()),
        "SYSLOG_IDENTIFIER=" + std::string(identifier),
        "QUILLMERE_CATEGORY=" + std::string(category),
    };
    iovec vectors[std::size(fields)];
    for (std::size_t index = 0; index < std::size(fields); ++index) {
        vectors[index].iov_base = const_cast<char*>(fields[index].data());
        vectors[index].iov_len = fields[index].size();
    }
    // Fails with ENOENT when no journal runs; the log file does not depend on it.
    (void)sd_journal_sendv(vectors, static_cast<int>(std::size(vectors)));
}

} // namespace quillmere
