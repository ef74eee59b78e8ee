#pragma once

#include "QuillmereCore/FileDescriptor.h"
#include "QuillmereTransfers/Disk/DurableDigest.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace quillmere {

// The reading of one attempt's kept bytes against the digests its checkpoints recorded of them. Reading a
// large partial download takes as long as its disk takes (seconds, on a slow one, for every gigabyte), which
// the first new byte need not wait for: the files whose bytes must be read are read beside the transfer of
// the rest, on a thread of the check's own, in the order they were found, and only what would take them as
// the download's for good (a publication, a removal) waits for their verdict. Until then a file is the
// download's only to read: the copy of an unfinished one writes its next bytes elsewhere (FileCopier), and
// nothing moves or removes it.
//
// A file is known by its device and inode number while the check holds it open (a duplicate of the open it
// was judged through, a real open that keeps its number on FUSE too): a number is never handed to another
// item while the check holds it, so the verdict is that item's and no other's. Where too many are held
// already, a file is read at once instead.
//
// It says how far it got (progress), and it ends at the attempt's stop request (a pause, a quit): the
// reading stops between two blocks and every file it holds is closed. Safe to use from any thread.
class KeptBytesCheck {
public:
    struct Progress {
        std::uint64_t checked = 0;
        std::uint64_t total = 0;

        friend bool operator==(const Progress&, const Progress&) = default;
    };
    // Hears how far the check got each time the whole percentage moves, on the thread that waits or reads.
    using Report = std::function<void(const Progress&)>;
    // Hears each block read beside the transfer, on the reading thread.
    using Reading = std::function<void(std::uint64_t bytes)>;

    enum class Verdict {
        unknown, // never judged here
        pending, // to be read
        kept,    // holds the bytes the download wrote
        changed, // does not
    };

    // The most files held open at once for a later reading.
    static constexpr std::size_t mostHeld = 4096;

    // `report` hears the readings made at once, on the thread that makes them; `reading`, those beside.
    explicit KeptBytesCheck(std::stop_token stop = {}, Report report = {}, Reading reading = {});
    // Stops the reading and closes every file held.
    ~KeptBytesCheck();
    KeptBytesCheck(const KeptBytesCheck&) = delete;
    KeptBytesCheck& operator=(const KeptBytesCheck&) = delete;

    // From now on files are read beside what follows instead of at once.
    void readBeside();
    // While one lives, every verdict asked is final: a pending one is awaited, an unknown one read at once
    // (a publication, a removal).
    class Settled {
    public:
        explicit Settled(KeptBytesCheck* check);
        ~Settled();
        Settled(const Settled&) = delete;
        Settled& operator=(const Settled&) = delete;

    private:
        KeptBytesCheck* check_;
    };

    // Whether the file open as `fd` holds, below `length`, the bytes `record` shows: true for one whose
    // reading is pending, where verdicts need not be final. CancellationError at the stop request.
    bool keeps(int fd, std::uint64_t length, const DurableDigest& record);

    // The verdict on the file open as `fd`.
    Verdict verdictOf(int fd) const;
    // The same once it is no longer pending, telling `report` how far the check got meanwhile;
    // CancellationError at `stop` or the check's stop.
    Verdict awaitVerdictOf(int fd, const std::stop_token& stop, const Report& report = {});
    // Waits until every file is read, telling `report` how far it got meanwhile; CancellationError at
    // `stop` or the check's stop.
    void awaitAll(const std::stop_token& stop, const Report& report);
    // Whether any file read so far does not hold what the download wrote.
    bool foundChanged() const;

    // How far it got; nullopt while nothing is being read or waits to be.
    std::optional<Progress> progress() const;

private:
    using Key = std::pair<std::uint64_t, std::uint64_t>; // device, inode
    struct Held {
        FileDescriptor fd;
        std::uint64_t length = 0;
        DurableDigest record;
        Verdict verdict = Verdict::pending;
    };

    static std::optional<Key> keyOf(int fd);
    bool settled() const { return settled_.load() > 0; }
    // Reads at once, on this thread, counting what it reads and reporting it.
    bool readNow(int fd, std::uint64_t length, const DurableDigest& record);
    // Holds a duplicate of `fd` for the reading thread; false where none can be held.
    bool hold(const Key& key, int fd, std::uint64_t length, const DurableDigest& record);
    void readHeld(std::stop_token stop);
    // Adds `bytes` as checked; the progress to report where the whole percentage moved.
    std::optional<Progress> countLocked(std::uint64_t bytes);
    Verdict awaitLocked(std::unique_lock<std::mutex>& lock, const Key& key, const std::stop_token& stop,
                        const Report& report);

    std::stop_token attemptStop_;
    Report report_;
    Reading reading_;
    std::atomic<bool> beside_ = false;
    std::atomic<int> settled_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::map<Key, Held> held_;
    std::deque<Key> queue_;      // held and not read yet, in the order they are read
    std::size_t pending_ = 0;    // held files without a verdict
    std::size_t readingNow_ = 0; // files read at once now
    Progress progress_;
    std::uint64_t reportedPercent_ = 0;
    bool foundChanged_ = false;

    std::stop_source stopping_;
    std::optional<std::stop_callback<std::function<void()>>> onAttemptStop_;
    std::jthread reader_; // last: stopped and joined first
};

} // namespace quillmere
