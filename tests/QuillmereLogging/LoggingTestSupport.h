/*
 * Gives logging tests a controlled place to run a file log writer and the means to inspect what it
 * leaves on disk. WriterFixture ties a temporary folder, a manual clock, in-memory preferences and
 * one serial queue to the writers it makes, and a QueueGate on that queue holds back the work
 * queued after it. The free functions then read the resulting files, their names and their
 * permissions.
 */
#pragma once

#include "QuillmereCore/Clock.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/SerialQueue.h"
#include "QuillmereCore/UserDefaults.h"
#include "QuillmereLogging/FileLogWriter.h"
#include "QuillmereLogging/LogTimestamp.h"
#include "support/TemporaryDirectory.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace quillmere::testing {

// "2024-03-01 12:00:00.000000" read as UTC.
inline Date utc(const std::string& text) {
    // The parser takes only the exact form, so the text needs all six fractional digits; anything
    // else makes value() throw.
    return parseLogTimestamp(text + "+0000").value();
}

inline std::string contentsOf(const std::filesystem::path& path) {
    return readFile(path);
}

// Line ends are dropped, so "a\nb" and "a\nb\n" both give two lines; use contentsOf where the
// final newline matters. A file that cannot be opened gives no lines.
inline std::vector<std::string> linesOf(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream stream(path);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << text;
}

inline mode_t permissionsOf(const std::filesystem::path& path) {
    // Zeroed so that the result is defined even when stat fails, as for a missing path.
    struct stat info {};
    ::stat(path.c_str(), &info);
    // Drops the file type bits and keeps the permission bits together with setuid, setgid and
    // sticky.
    return info.st_mode & 07777;
}

// Names of the regular entries in `folder`, sorted.
inline std::vector<std::string> fileNamesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    // directory_iterator throws on a missing folder; here that reads the same as an empty one.
    if (!std::filesystem::exists(folder)) {
        return names;
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no specified order, so tests could not compare the list without
    // this.
    std::sort(names.begin(), names.end());
    return names;
}

// Holds the writer's queue until released, so records stay pending.
class QueueGate {
public:
    explicit QueueGate(SerialQueue& queue) {
        // The block holds its own share of the promise's state and never touches the gate object;
        // share() also makes the closure copyable.
        queue.async([future = released_.get_future().share()] { future.wait(); });
    }
    ~QueueGate() { release(); }
    void release() {
        // A second set_value would throw, and the destructor calls release() again after a test
        // has done so.
        if (!done_) {
            done_ = true;
            released_.set_value();
        }
    }

private:
    std::promise<void> released_;
    bool done_ = false;
};

// A writer over a private folder, with a manual clock and in-memory preferences.
struct WriterFixture {
    // Declared before the directory, whose initializer uses it.
    TemporaryDirectory temporary;
    std::filesystem::path directory = temporary / "Logs";
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(utc("2024-03-01 12:00:00.000000"));
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("test.fileLogging");

    // Writers made by one fixture share its folder, clock, preferences and queue, so a later one
    // meets what an earlier one left.
    std::shared_ptr<FileLogWriter>
    makeWriter(std::optional<std::string> unavailableReason = std::nullopt,
               std::function<void(const std::filesystem::path&)> removeFile = {}) {
        return std::make_shared<FileLogWriter>(
            FileLogWriterConfiguration{directory, defaults, unavailableReason},
            FileLogWriterOptions{clock, queue, std::move(removeFile)});
    }

    std::shared_ptr<FileLogWriter> makeEnabledWriter() {
        // Set before the writer is built, so the preference is already there when its constructor
        // runs.
        defaults->set(std::string(FileLogWriter::enabledKey), true);
        return makeWriter();
    }

    std::filesystem::path dayFile(const std::string& day) const {
        return directory / ("quillmere-" + day + ".log");
    }
};

} // namespace quillmere::testing
