#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace quillmere::testing {

// Holds every read of one local file that starts at or past a byte offset, until the gate opens: a test
// that drives a transfer from outside (through the real application) knows that the transfer is under way
// and can't finish, however fast the machine, and can then cut the server's session or stop the client.
// It uses the kernel's read permission events (fanotify; needs root, as the loopback servers do), which
// belong to the file's inode: give the transfer a file of its own (a copy, not a link to the shared data,
// which other tests read).
//
//     ServedFileReadGate gate(scratch / "big.bin", 16 * MiB);
//     ... start the download ...
//     ASSERT_TRUE(gate.waitUntilHolding(30s));
//     servers.killSessionsReading(TestServer::sshd, scratch / "big.bin");
//     gate.open(); // every read from now on goes through
class ServedFileReadGate {
public:
    // Throws std::system_error when the kernel refuses the watch.
    ServedFileReadGate(const std::filesystem::path& file, std::uint64_t holdFrom);
    // Opens the gate.
    ~ServedFileReadGate();
    ServedFileReadGate(const ServedFileReadGate&) = delete;
    ServedFileReadGate& operator=(const ServedFileReadGate&) = delete;

    // Waits until a read is held; false when none came within `limit`.
    bool waitUntilHolding(std::chrono::milliseconds limit);
    // The processes whose reads are held now.
    std::vector<pid_t> holding() const;
    // Lets the held reads and every later one through.
    void open();

private:
    void watch();
    std::uint64_t readerOffset(pid_t reader) const;

    std::filesystem::path file_;
    std::uint64_t holdFrom_;
    int group_ = -1;
    int wake_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<pid_t> holding_;
    std::thread watcher_;
};

} // namespace quillmere::testing
