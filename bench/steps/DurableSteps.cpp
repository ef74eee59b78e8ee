// Makes the local file steps of downloading files as one job each, with no network, no queue and no engine,
// in one of two models:
// - engine (the default): the steps the engine takes, with the same calls, flushes and order, and nothing
//   else. What it reaches is what the disk allows for the engine's sequence: a bound for the engine's
//   scenarios of many small jobs and of one large file, given that sequence.
// - floor: the least a durable download needs, whatever the sequence: per job, its data written under a
//   temporary name and flushed, one rename to its final name, the destination folder flushed (one flush for
//   every job waiting on it), and one queue commit (one flush of the journal for every commit waiting on
//   it). What it reaches is what the disk allows any downloader that keeps the same promise: the floor
//   the engine's small jobs are measured against.
//
// Per job, as the engine does it:
// - when the jobs are added, in 8 lanes: the staging folder, its empty payload and first manifest (written
//   to a temporary file, flushed, renamed), the slot the run's first save writes into (a page of spaces,
//   its write-back begun), the folder flushed, and the payload moved into the destination under its
//   ".partial" name (the destination flushed, one flush for every lane waiting on it). More than 8 jobs are
//   prepared in 32 lanes, each of those flushes a sync of the whole file system shared by the lanes waiting;
// - once prepared, in as many lanes as the limit: a queue commit (one flush of the journal for every commit
//   waiting on it); the data, in chunks of 2 MiB written in pieces of 64 KiB, each chunk flushed and
//   recorded by a checkpoint that runs while the next chunk is written, one at a time (the last one also
//   plans the publication). The first checkpoint waits for the chunk's flush, then writes its record over
//   the slot's page and flushes that page alone; each later one first renames the slot's record to the
//   manifest and flushes the folder, then flushes the chunk while the manifest's new text is written and
//   flushed, and renames it once both are; the rename to the final name (the destination flushed, shared);
//   the completion commit; the staging folder removed without a flush.
//
// usage: quillmere-bench-durable-steps --destination DIR --data DIR --files N [--size BYTES] [--limit N]
//        [--model engine|floor]
// Prints "seconds", "files_per_second" and "mib_per_second". Its files hold filler bytes of the given size.

#include "QuillmereCore/SharedRuns.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t preparationLanes = 8;
constexpr std::size_t sharingPreparationLanes = 32;
constexpr std::size_t slotLength = 4096;
constexpr std::uint64_t chunkLength = 2 * 1024 * 1024;
constexpr std::uint64_t pieceLength = 64 * 1024;
// The engine's manifest and queue commit lengths for one 4 KiB file, in bytes.
constexpr std::size_t firstManifest = 469;
constexpr std::size_t recordingManifest = 613;
constexpr std::size_t runningCommit = 481;
constexpr std::size_t completedCommit = 573;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

int check(int result, const std::string& what) {
    if (result < 0) {
        fail(what);
    }
    return result;
}

void writeAll(int fd, std::size_t length, const std::string& what) {
    const std::string filler(length, 'x');
    std::size_t written = 0;
    while (written < length) {
        const ssize_t result = ::write(fd, filler.data() + written, length - written);
        if (result < 0 && errno != EINTR) {
            fail(what);
        }
        written += result > 0 ? static_cast<std::size_t>(result) : 0;
    }
}

// One flush for every caller waiting when it starts, as the engine shares a folder's or the journal's.
class SharedFlush {
public:
    SharedFlush(int fd, int (*flush)(int)) : fd_(fd), flush_(flush) {}

    // Returns once a flush that began after the call has ended.
    void flush() {
        std::unique_lock lock(mutex_);
        runs_.await(runs_.ask(), lock, changed_, [this](quillmere::SharedRuns::Ticket through) {
            check(flush_(fd_), "flush");
            return through;
        });
    }

private:
    const int fd_;
    int (*const flush_)(int);
    std::mutex mutex_;
    std::condition_variable changed_;
    quillmere::SharedRuns runs_;
};

class Steps {
public:
    Steps(const std::string& destination, const std::string& data, std::size_t size)
        : size_(size),
          destination_(check(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), destination)),
          journal_(check(
              ::open((data + "/transfers.journal").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600),
              "journal")),
          destinationFlush_(destination_, ::fsync), journalFlush_(journal_, ::fdatasync),
          fileSystemFlush_(destination_, ::syncfs) {}

    // Whether the preparations share the file system's syncs, as the engine's do for more jobs than lanes.
    void sharePreparationSyncs(bool sharing) { sharing_ = sharing; }

    ~Steps() {
        ::close(journal_);
        ::close(destination_);
    }

    void commit(std::size_t length) {
        writeAll(journal_, length, "journal");
        journalFlush_.flush();
    }

    void prepare(std::size_t job) {
        const std::string staging = stagingName(job);
        check(::mkdirat(destination_, staging.c_str(), 0700), "mkdir");
        const int folder = check(::openat(destination_, staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                                 "open staging folder");
        ::close(check(::openat(folder, "payload", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644),
                      "payload"));
        const std::function<void(int)> flushFile = [this](int fd) {
            if (sharing_) {
                fileSystemFlush_.flush();
                ::sync_file_range(fd, 0, 0,
                                  SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                      SYNC_FILE_RANGE_WAIT_AFTER);
            } else {
                check(::fsync(fd), "fsync manifest");
            }
        };
        const std::function<void(int)> flushFolder = [this](int fd) {
            if (sharing_) {
                fileSystemFlush_.flush();
            } else {
                check(::fsync(fd), "fsync staging folder");
            }
        };
        saveManifest(folder, firstManifest, {}, flushFile, flushFolder, [folder] {
            const int slot = check(::openat(folder, "manifest.json.tmp",
                                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600),
                                   "slot");
            writeAll(slot, slotLength, "slot");
            ::sync_file_range(slot, 0, 0, SYNC_FILE_RANGE_WRITE);
            ::close(slot);
        });
        check(::renameat2(folder, "payload", destination_, (fileName(job) + ".partial").c_str(),
                          RENAME_NOREPLACE),
              "move payload");
        sharing_ ? fileSystemFlush_.flush() : destinationFlush_.flush();
        ::close(folder);
    }

    void download(std::size_t job) {
        commit(runningCommit);
        const std::string staging = stagingName(job);
        const std::string partial = fileName(job) + ".partial";
        const int folder = check(::openat(destination_, staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                                 "open staging folder");
        const int file =
            check(::openat(destination_, partial.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC), "partial");
        const bool recordInSlot = copy(file, folder);
        ::close(file);
        publish(job, partial);
        if (recordInSlot) {
            check(::unlinkat(folder, "manifest.json.tmp", 0), "remove slot");
        }
        check(::unlinkat(folder, "manifest.json", 0), "remove manifest");
        ::close(folder);
        check(::unlinkat(destination_, staging.c_str(), AT_REMOVEDIR), "remove staging folder");
    }

    // The floor: the data made durable under a name of its own, then named and recorded, nothing else.
    void downloadAtLeast(std::size_t job) {
        const std::string partial = fileName(job) + ".partial";
        const int file = check(::openat(destination_, partial.c_str(),
                                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644),
                               "partial");
        writeData(file);
        check(::fdatasync(file), "fsync data");
        ::close(file);
        publish(job, partial);
    }

private:
    // The rename to the final name, made durable with its folder, then the completion commit.
    void publish(std::size_t job, const std::string& partial) {
        check(
            ::renameat2(destination_, partial.c_str(), destination_, fileName(job).c_str(), RENAME_NOREPLACE),
            "publish");
        destinationFlush_.flush();
        commit(completedCommit);
    }

    void writeData(int file) const {
        static const std::string piece(pieceLength, 'x');
        for (std::uint64_t written = 0; written < size_;) {
            const auto count = static_cast<std::size_t>(std::min(pieceLength, size_ - written));
            const ssize_t result = ::pwrite(file, piece.data(), count, static_cast<off_t>(written));
            written += static_cast<std::uint64_t>(check(static_cast<int>(result), "write data"));
        }
    }

    // Returns whether the last record is in the slot.
    bool copy(int file, int folder) const {
        static const std::string piece(pieceLength, 'x');
        std::future<void> checkpoint;
        std::size_t saves = 0;
        for (std::uint64_t offset = 0; offset < size_;) {
            const std::uint64_t length = std::min(chunkLength, size_ - offset);
            for (std::uint64_t written = 0; written < length;) {
                const auto count = static_cast<std::size_t>(std::min(pieceLength, length - written));
                const ssize_t result =
                    ::pwrite(file, piece.data(), count, static_cast<off_t>(offset + written));
                written += static_cast<std::uint64_t>(check(static_cast<int>(result), "write data"));
            }
            ::sync_file_range(file, static_cast<off_t>(offset), static_cast<off_t>(length),
                              SYNC_FILE_RANGE_WRITE);
            offset += length;
            if (checkpoint.valid()) {
                checkpoint.get();
            }
            const std::size_t save = ++saves;
            checkpoint = std::async(std::launch::async, [file, folder, save] {
                if (save == 1) {
                    // The record written over the slot once the data it counts is durable.
                    check(::fsync(file), "fsync data");
                    const int slot = check(
                        ::openat(folder, "manifest.json.tmp", O_WRONLY | O_NOFOLLOW | O_CLOEXEC), "slot");
                    writeAll(slot, slotLength, "slot record");
                    check(::fdatasync(slot), "fdatasync slot");
                    ::close(slot);
                    return;
                }
                if (save == 2) {
                    check(::renameat(folder, "manifest.json.tmp", folder, "manifest.json"), "settle slot");
                    check(::fsync(folder), "fsync staging folder");
                }
                // The data flushed while the manifest's new text is written and flushed; its rename waits
                // for both.
                std::future<void> flushed =
                    std::async(std::launch::async, [file] { check(::fsync(file), "fsync data"); });
                saveManifest(folder, recordingManifest, [&flushed] { flushed.get(); });
            });
        }
        if (checkpoint.valid()) {
            checkpoint.get();
        }
        return saves == 1;
    }

    static std::string stagingName(std::size_t job) {
        char name[64];
        std::snprintf(name, sizeof name, ".quillmere-00000000-0000-0000-0000-%012zu.download", job);
        return name;
    }

    static std::string fileName(std::size_t job) { return "f" + std::to_string(job) + ".bin"; }

    // `beforeRename` runs once the new text is durable under its temporary name; `flushFile` and
    // `flushFolder` flush the temporary file and the folder (fsync when not given); `afterRename` runs
    // before the folder's flush.
    static void saveManifest(int folder, std::size_t length, const std::function<void()>& beforeRename = {},
                             const std::function<void(int)>& flushFile = {},
                             const std::function<void(int)>& flushFolder = {},
                             const std::function<void()>& afterRename = {}) {
        const int file = check(::openat(folder, "manifest.json.tmp",
                                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600),
                               "manifest");
        writeAll(file, length, "manifest");
        if (flushFile) {
            flushFile(file);
        } else {
            check(::fsync(file), "fsync manifest");
        }
        ::close(file);
        if (beforeRename) {
            beforeRename();
        }
        check(::renameat(folder, "manifest.json.tmp", folder, "manifest.json"), "rename manifest");
        if (afterRename) {
            afterRename();
        }
        if (flushFolder) {
            flushFolder(folder);
        } else {
            check(::fsync(folder), "fsync staging folder");
        }
    }

    const std::size_t size_;
    const int destination_;
    const int journal_;
    SharedFlush destinationFlush_;
    SharedFlush journalFlush_;
    SharedFlush fileSystemFlush_;
    bool sharing_ = false;
};

// Runs `work` for every index below `count` in `lanes` threads, each taking the next one.
void runInLanes(std::size_t count, std::size_t lanes, const std::function<std::optional<std::size_t>()>& next,
                const std::function<void(std::size_t)>& work) {
    std::vector<std::thread> threads;
    for (std::size_t lane = 0; lane < std::min(lanes, count); ++lane) {
        threads.emplace_back([&] {
            while (const std::optional<std::size_t> index = next()) {
                work(*index);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

std::string argument(int argc, char** argv, const std::string& name, const char* fallback = nullptr) {
    for (int index = 1; index + 1 < argc; ++index) {
        if (argv[index] == name) {
            return argv[index + 1];
        }
    }
    if (!fallback) {
        std::fprintf(stderr,
                     "usage: %s --destination DIR --data DIR --files N [--size BYTES] [--limit N] "
                     "[--model engine|floor]\n",
                     argv[0]);
        std::exit(2);
    }
    return fallback;
}

void report(std::chrono::steady_clock::time_point start, std::size_t files, std::size_t size) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("seconds %.3f\nfiles_per_second %.3f\nmib_per_second %.1f\n", seconds,
                static_cast<double>(files) / seconds,
                static_cast<double>(files) * static_cast<double>(size) / (1024.0 * 1024.0) / seconds);
}

} // namespace

int main(int argc, char** argv) {
    const std::string destination = argument(argc, argv, "--destination");
    const std::string data = argument(argc, argv, "--data");
    const std::size_t files = std::stoul(argument(argc, argv, "--files"));
    const std::size_t size = std::stoul(argument(argc, argv, "--size", "4096"));
    const std::size_t limit = std::stoul(argument(argc, argv, "--limit", "3"));
    const std::string model = argument(argc, argv, "--model", "engine");
    if (model != "engine" && model != "floor") {
        std::fprintf(stderr, "--model is engine or floor, not %s\n", model.c_str());
        return 2;
    }
    for (const std::string& folder : {destination, data}) {
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
            fail(folder);
        }
    }

    const auto start = std::chrono::steady_clock::now();
    Steps steps(destination, data, size);
    steps.commit(files * runningCommit); // the jobs added
    if (model == "floor") {
        std::atomic<std::size_t> next = 0;
        runInLanes(
            files, limit,
            [&]() -> std::optional<std::size_t> {
                const std::size_t job = next++;
                return job < files ? std::optional(job) : std::nullopt;
            },
            [&](std::size_t job) { steps.downloadAtLeast(job); });
        report(start, files, size);
        return 0;
    }

    // Prepared jobs wait here for a download lane, in the order they became ready.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::size_t> prepared;
    std::size_t preparing = 0;
    std::size_t taken = 0;

    const bool sharing = files > preparationLanes;
    steps.sharePreparationSyncs(sharing);
    std::thread preparation([&] {
        runInLanes(
            files, sharing ? sharingPreparationLanes : preparationLanes,
            [&]() -> std::optional<std::size_t> {
                std::lock_guard lock(mutex);
                return preparing < files ? std::optional(preparing++) : std::nullopt;
            },
            [&](std::size_t job) {
                steps.prepare(job);
                std::lock_guard lock(mutex);
                prepared.push_back(job);
                changed.notify_one();
            });
    });
    runInLanes(
        files, limit,
        [&]() -> std::optional<std::size_t> {
            std::unique_lock lock(mutex);
            if (taken == files) {
                return std::nullopt;
            }
            ++taken;
            changed.wait(lock, [&] { return !prepared.empty(); });
            const std::size_t job = prepared.front();
            prepared.pop_front();
            return job;
        },
        [&](std::size_t job) { steps.download(job); });
    preparation.join();
    report(start, files, size);
    return 0;
}
