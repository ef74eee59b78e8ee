#pragma once

#include "QuillmereCore/Clock.h"
#include "QuillmereCore/FileDescriptor.h"
#include "QuillmereCore/RemoteFileVersion.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadWorkArea.h"
#include "QuillmereTransfers/Download/DownloadProgress.h"
#include "QuillmereTransfers/Download/WrittenBytes.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace quillmere {

// The manifest's files that are complete, of all it lists so far.
DownloadFileCounts fileCountsOf(const DownloadManifest& manifest);

// Groups the durability points of a download. File data is written as it arrives; at a checkpoint it is
// flushed to stable storage, and only then does the manifest count it and get saved, once for everything
// written since the previous checkpoint. A checkpoint is due once `interval` has passed since the last one
// (a folder of many small files does not rewrite its manifest for every file; zero makes every write its
// own checkpoint), or once `chunkLength` new bytes were written. In a folder whose manifest is large, the
// byte interval grows with it, so that manifest saves stay a small part of what is written.
//
// Checkpoints run on a thread of their own while the copies go on: a copy hands over what it has written
// and goes on receiving the next chunk while the previous one is flushed. One checkpoint runs at a time; a
// copy that reaches the byte interval while one runs waits for it, so the data written but not yet durable
// stays within about two chunks, and each checkpoint of a large file covers exactly one chunk. Within a
// checkpoint, the data's flush runs on a thread of its own while the manifest that counts the data is
// written and flushed under its temporary name; it takes the manifest's name once both are durable. A
// failed checkpoint leaves the manifest, on disk and in memory, as the previous one left it.
//
// Threads: any number of copies may report writes at once. Checkpoints take turns, and no lock is held
// while one flushes, saves or reports. The reporter is called after each checkpoint that made the
// download's durable count grow, on the thread that took it, after that checkpoint's turn: the next
// checkpoint need not wait for what the reporter does (the queue's own save of the count); with
// `reportsFiles`, so is a checkpoint that completed more files, which may hold no bytes at all. Calls never
// overlap and never go backwards, and commit() returns only after every report before it. A failure of a
// background checkpoint (or of the reporter) is thrown to the next copy that reports. A reporter that
// throws CancellationError (a pause or a quit at full speed) fails no checkpoint: commit() still records
// what is pending, the last chunks and what the copies left at their let-go, so that nothing written stays
// past the recorded length and every file left carries its stamp; then it throws the cancellation.
//
// Between checkpoints the reporter also hears of the bytes received, at most once per `liveInterval`, on
// the thread of the copy that received them, with the durable count of the last checkpoint report: a slow
// line takes many seconds to fill a chunk, and a person watching it wants to see the data arrive. Such a
// report is left out while another report is being made, so that no copy ever waits for one.
class DownloadCheckpoints {
public:
    // The download's durable byte count and its durably complete files after a checkpoint (or as the last
    // checkpoint left them), the entry being copied, and the bytes received so far, durable or not.
    using Reporter = std::function<void(std::uint64_t durableBytes, std::size_t index,
                                        DownloadFileCounts files, std::uint64_t receivedBytes)>;

    static constexpr std::chrono::milliseconds liveInterval{250};

    // A checkpoint may write this many manifest bytes per byte of data written since the previous one.
    static constexpr std::uint64_t manifestShare = 16;

    // Runs a task on another thread at once; throws std::system_error, running nothing, when no thread can
    // be had.
    using RunElsewhere = std::function<void(std::function<void()>)>;

    // `runElsewhere`: where a checkpoint flushes its data while it writes the manifest, best a thread kept
    // for such tasks: on a busy machine a thread made anew (as when it is empty) waits for its first turn
    // longer than the overlap saves.
    DownloadCheckpoints(DownloadWorkArea& work, const Clock& clock, std::chrono::nanoseconds interval,
                        std::uint64_t chunkLength, Reporter reporter = {}, bool reportsFiles = false,
                        RunElsewhere runElsewhere = {});
    // Waits for a running checkpoint; what is still pending is not recorded.
    ~DownloadCheckpoints();
    DownloadCheckpoints(const DownloadCheckpoints&) = delete;
    DownloadCheckpoints& operator=(const DownloadCheckpoints&) = delete;

    // The first `bytes` of entry `index` are written through `file`, the descriptor the copy holds the
    // entry's file open with, `added` of them since its previous report, from `version` of the file (recorded
    // with them: it may know more than the entry, such as its date); `complete` when the file is finished.
    // `writtenBytes`: what the copy wrote to the file, whose digests below `bytes` the checkpoint records
    // with the count as what it proves. They are taken here, on the copy's thread, while the disk writes the
    // data back and the previous checkpoint runs: taken in the checkpoint, they would hold up its flushes,
    // and with them the copy, which waits for a checkpoint before it hands over the next chunk.
    // The checkpoint that covers them flushes through a duplicate of `file`, never through a new open of the
    // file's name: while the copy holds it, that open is what proves the file the download's own.
    void written(std::size_t index, int file, const RemoteFileVersion& version, std::uint64_t bytes,
                 std::shared_ptr<WrittenBytes> writtenBytes, bool complete, std::uint64_t added);
    // The copy let go of entry `index`'s file, which it left as `left` shows (after any cut it made):
    // recorded with the next checkpoint, which takes place for it alone too, as what proves the file at a
    // later start.
    void leftAs(std::size_t index, const DownloadWorkArea::LeftFile& left);
    // `bytes` more of entry `index` arrived and are written, not yet durable; reports them when a live report
    // is due.
    void received(std::size_t index, std::uint64_t bytes);
    // `bytes` received earlier were cut off again (a chunk that did not arrive whole).
    void discarded(std::uint64_t bytes);

    // Hands what is pending to the background checkpoint when one is due.
    void commitIfDue();
    // Waits for the background checkpoint, then takes one of whatever is pending on this thread.
    void commit();
    // Waits until no checkpoint runs and every report is delivered, so that the caller may change the
    // manifest while no copy runs; what is pending stays pending.
    void waitForCheckpoints();
    // The same on a failing path: whatever goes wrong is ignored, the original failure matters.
    void commitQuietly() noexcept;

private:
    struct Written {
        RemoteFileVersion version;
        std::uint64_t bytes = 0;
        std::optional<WrittenBytes::Proof> proof; // of the first `bytes`, where the copy kept them
        bool complete = false;
        // A duplicate of the copy's descriptor, kept while the entry is all that is pending (a checkpoint
        // of several files flushes the whole file system instead): the copy may close its own first.
        std::shared_ptr<FileDescriptor> file;
    };
    struct Batch {
        std::map<std::size_t, Written> entries;
        std::map<std::size_t, DownloadWorkArea::LeftFile> left; // files let go of, as they were left
    };

    bool dueLocked() const;
    bool busyLocked() const { return handed_.has_value() || flushing_; }
    Batch takePendingLocked();
    void flushInBackground(const std::stop_token& stop);
    struct Report {
        std::uint64_t durableBytes = 0;
        std::size_t index = 0;
        DownloadFileCounts files;
    };
    // One checkpoint of `batch`: flush, record, save. Runs only in the checkpoint's turn; returns what to
    // report once the turn is over.
    std::optional<Report> checkpoint(Batch& batch);
    // Begins the flush of the batch's data on another thread (on this one when none can be had, and then
    // done on return); nothing to wait for when the batch holds no data. The flush uses this object: its
    // future is awaited on every way out of the checkpoint.
    std::future<void> startFlush(const Batch& batch);
    // Records the batch in the manifest, in memory.
    void record(const Batch& batch);
    // Calls the reporter unless a later checkpoint reported more already.
    void deliver(const Report& report);
    void waitUntilIdle(std::unique_lock<std::mutex>& lock);
    // Throws the failure of a background checkpoint or of its report, if any.
    void throwFailureLocked() const;

    DownloadWorkArea& work_;
    const Clock& clock_;
    const std::chrono::nanoseconds interval_;
    const std::uint64_t chunkLength_;
    const Reporter reporter_;
    // A folder's checkpoints report files completed even when they add no bytes.
    const bool reportsFiles_;
    const RunElsewhere runElsewhere_;

    std::mutex reportMutex_;           // held while the reporter runs
    std::uint64_t reported_ = 0;       // under reportMutex_
    DownloadFileCounts reportedFiles_; // under reportMutex_
    // When the reporter last ran; under reportMutex_.
    std::optional<std::chrono::nanoseconds> lastReport_;
    std::atomic<std::uint64_t> received_;

    mutable std::mutex mutex_; // guards the fields below
    std::condition_variable_any changed_;
    std::chrono::nanoseconds lastCommit_;
    std::uint64_t byteInterval_;
    std::uint64_t bytesSinceCommit_ = 0;
    std::map<std::size_t, Written> pending_;
    std::map<std::size_t, DownloadWorkArea::LeftFile> pendingLeft_;
    std::optional<Batch> handed_;
    bool flushing_ = false;        // a checkpoint has the turn
    int reporting_ = 0;            // background checkpoints whose report has yet to be delivered
    std::exception_ptr failure_;   // of a checkpoint, or of a report other than a cancellation
    std::exception_ptr cancelled_; // a report's CancellationError: the checkpoints themselves hold

    std::jthread flusher_; // last: stopped and joined first
};

} // namespace quillmere
