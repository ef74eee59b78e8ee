#include "QuillmereTransfers/Download/DownloadCheckpoints.h"

#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/DurableFile.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace quillmere {

namespace {

// What a checkpoint records of an entry, kept to be put back should the checkpoint fail. Only these fields:
// copies read the others meanwhile.
class RecordedFields {
public:
    explicit RecordedFields(const DownloadManifest::Entry& entry)
        : version_(entry.version), durableBytes_(entry.durableBytes), durableSample_(entry.durableSample),
          durableDigest_(entry.durableDigest), leftStamp_(entry.leftStamp), seal_(entry.seal),
          complete_(entry.complete) {}

    void putBack(DownloadManifest::Entry& entry) const {
        entry.version = version_;
        entry.durableBytes = durableBytes_;
        entry.durableSample = durableSample_;
        entry.durableDigest = durableDigest_;
        entry.leftStamp = leftStamp_;
        entry.seal = seal_;
        entry.complete = complete_;
    }

private:
    std::optional<RemoteFileVersion> version_;
    std::uint64_t durableBytes_;
    std::optional<SHA256Digest> durableSample_;
    DurableDigest durableDigest_;
    std::optional<KeptStamp> leftStamp_;
    std::optional<ItemSeal> seal_;
    bool complete_;
};

} // namespace

DownloadFileCounts fileCountsOf(const DownloadManifest& manifest) {
    DownloadFileCounts counts;
    for (const DownloadManifest::Entry& entry : manifest.entries) {
        if (entry.kind == RemoteEntryKind::file) {
            ++counts.total;
            counts.done += entry.complete ? 1 : 0;
        }
    }
    return counts;
}

DownloadCheckpoints::DownloadCheckpoints(DownloadWorkArea& work, const Clock& clock,
                                         std::chrono::nanoseconds interval, std::uint64_t chunkLength,
                                         Reporter reporter, bool reportsFiles, RunElsewhere runElsewhere)
    : work_(work), clock_(clock), interval_(interval), chunkLength_(chunkLength),
      reporter_(std::move(reporter)), reportsFiles_(reportsFiles), runElsewhere_(std::move(runElsewhere)),
      reported_(work.manifest().durableBytes()), reportedFiles_(fileCountsOf(work.manifest())),
      received_(reported_), lastCommit_(clock.continuousNow()), byteInterval_(chunkLength) {}

DownloadCheckpoints::~DownloadCheckpoints() {
    if (flusher_.joinable()) {
        flusher_.request_stop();
        flusher_.join();
    }
}

void DownloadCheckpoints::written(std::size_t index, int file, const RemoteFileVersion& version,
                                  std::uint64_t bytes, std::shared_ptr<WrittenBytes> writtenBytes,
                                  bool complete, std::uint64_t added) {
    // The digests are of the bytes the copy holds, never of what the disk answers.
    std::optional<WrittenBytes::Proof> proof;
    if (writtenBytes) {
        proof = writtenBytes->proofThrough(bytes);
    }
    std::lock_guard lock(mutex_);
    Written& entry = pending_[index];
    entry.version = version;
    if (bytes >= entry.bytes) {
        entry.bytes = bytes;
        entry.proof = std::move(proof);
    }
    entry.complete = entry.complete || complete;
    bytesSinceCommit_ += added;
    if (pending_.size() > 1) {
        // Several files are flushed with their file system: no descriptor is kept for them.
        for (auto& [unused, each] : pending_) {
            each.file.reset();
        }
    } else if (!entry.file) {
        FileDescriptor duplicate(::fcntl(file, F_DUPFD_CLOEXEC, 0));
        if (!duplicate) {
            throwSystemError(errno, "dup");
        }
        entry.file = std::make_shared<FileDescriptor>(std::move(duplicate));
    }
}

void DownloadCheckpoints::leftAs(std::size_t index, const DownloadWorkArea::LeftFile& left) {
    std::lock_guard lock(mutex_);
    pendingLeft_.insert_or_assign(index, left);
}

void DownloadCheckpoints::received(std::size_t index, std::uint64_t bytes) {
    const std::uint64_t total = received_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (!reporter_) {
        return;
    }
    const std::unique_lock turn(reportMutex_, std::try_to_lock);
    if (!turn.owns_lock()) {
        return; // a report is on its way; the next piece tells the count
    }
    const std::chrono::nanoseconds now = clock_.continuousNow();
    if (lastReport_ && now - *lastReport_ < liveInterval) {
        return;
    }
    lastReport_ = now;
    reporter_(reported_, index, reportedFiles_, std::max(total, reported_));
}

void DownloadCheckpoints::discarded(std::uint64_t bytes) {
    received_.fetch_sub(bytes, std::memory_order_relaxed);
}

bool DownloadCheckpoints::dueLocked() const {
    return !pending_.empty() &&
           (bytesSinceCommit_ >= byteInterval_ || clock_.continuousNow() - lastCommit_ >= interval_);
}

DownloadCheckpoints::Batch DownloadCheckpoints::takePendingLocked() {
    Batch batch;
    batch.entries.swap(pending_);
    batch.left.swap(pendingLeft_);
    bytesSinceCommit_ = 0;
    return batch;
}

void DownloadCheckpoints::commitIfDue() {
    std::unique_lock lock(mutex_);
    throwFailureLocked();
    if (!dueLocked()) {
        return;
    }
    if (busyLocked()) {
        // Due by time alone, the running checkpoint will do; a chunk's worth waits for it.
        if (bytesSinceCommit_ < byteInterval_) {
            return;
        }
        waitUntilIdle(lock);
        throwFailureLocked();
    }
    handed_ = takePendingLocked();
    if (!flusher_.joinable()) {
        flusher_ = std::jthread([this](std::stop_token stop) { flushInBackground(stop); });
    }
    changed_.notify_all();
}

void DownloadCheckpoints::throwFailureLocked() const {
    if (failure_) {
        std::rethrow_exception(failure_);
    }
    if (cancelled_) {
        std::rethrow_exception(cancelled_);
    }
}

void DownloadCheckpoints::waitUntilIdle(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [this] { return !busyLocked(); });
}

void DownloadCheckpoints::flushInBackground(const std::stop_token& stop) {
    for (;;) {
        Batch batch;
        {
            std::unique_lock lock(mutex_);
            if (!changed_.wait(lock, stop, [this] { return handed_.has_value(); })) {
                return;
            }
            batch = std::move(*handed_);
            handed_.reset();
            flushing_ = true;
        }
        std::exception_ptr failure;
        std::optional<Report> report;
        try {
            report = checkpoint(batch);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            flushing_ = false;
            reporting_ += report ? 1 : 0;
            if (failure && !failure_) {
                failure_ = failure;
            }
        }
        changed_.notify_all();
        if (!report) {
            continue;
        }
        try {
            deliver(*report);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            --reporting_;
            // The checkpoint itself holds: the let-go that follows a cancellation still records what the
            // copies leave.
            std::exception_ptr& kept = failure && CancellationError::holds(failure) ? cancelled_ : failure_;
            if (failure && !kept) {
                kept = failure;
            }
        }
        changed_.notify_all();
    }
}

void DownloadCheckpoints::deliver(const Report& report) {
    std::lock_guard lock(reportMutex_);
    if (reporter_ && (report.durableBytes > reported_ || (reportsFiles_ && report.durableBytes == reported_ &&
                                                          report.files.done > reportedFiles_.done))) {
        reported_ = report.durableBytes;
        reportedFiles_ = report.files;
        lastReport_ = clock_.continuousNow();
        reporter_(report.durableBytes, report.index, report.files,
                  std::max(received_.load(std::memory_order_relaxed), report.durableBytes));
    }
}

void DownloadCheckpoints::commit() {
    Batch batch;
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !busyLocked() && reporting_ == 0; });
        // After a failed checkpoint nothing more may be claimed; a cancelled report leaves the checkpoints
        // sound, and what is pending (the chunks written, what the copies left at their let-go) is recorded.
        if (failure_) {
            std::rethrow_exception(failure_);
        }
        batch = takePendingLocked();
        flushing_ = true;
    }
    struct EndTurn {
        DownloadCheckpoints& checkpoints;
        ~EndTurn() {
            {
                std::lock_guard lock(checkpoints.mutex_);
                checkpoints.flushing_ = false;
            }
            checkpoints.changed_.notify_all();
        }
    };
    std::optional<Report> report;
    {
        EndTurn endTurn{*this};
        report = checkpoint(batch);
    }
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) {
            std::rethrow_exception(cancelled_);
        }
    }
    if (report) {
        deliver(*report);
    }
}

void DownloadCheckpoints::waitForCheckpoints() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busyLocked() && reporting_ == 0; });
    throwFailureLocked();
}

void DownloadCheckpoints::commitQuietly() noexcept {
    try {
        commit();
    } catch (...) {
    }
}

std::future<void> DownloadCheckpoints::startFlush(const Batch& batch) {
    if (batch.entries.empty()) {
        // What files were left as needs no flush: it proves a file only where the file still shows it.
        return {};
    }
    // Everything in the batch was written before it was handed over, so this flush covers it. One file is
    // flushed alone, through the copy's open, which costs less than flushing the whole file system, whose
    // other writers (other programs included) would all be waited for.
    const Written& first = batch.entries.begin()->second;
    const std::shared_ptr<FileDescriptor> file = batch.entries.size() == 1 ? first.file : nullptr;
    const auto flush = [this, file] {
        if (file) {
            work_.syncFile(file->get());
        } else {
            work_.syncFileSystem();
        }
    };
    try {
        if (!runElsewhere_) {
            return std::async(std::launch::async, flush);
        }
        auto flushed = std::make_shared<std::promise<void>>();
        std::future<void> result = flushed->get_future();
        runElsewhere_([flush, flushed] {
            try {
                flush();
                flushed->set_value();
            } catch (...) {
                flushed->set_exception(std::current_exception());
            }
        });
        return result;
    } catch (const std::system_error&) {
        flush(); // no thread to spare: the data is made durable first, before the manifest is written
        return {};
    }
}

std::optional<DownloadCheckpoints::Report> DownloadCheckpoints::checkpoint(Batch& batch) {
    if (batch.entries.empty() && batch.left.empty()) {
        return std::nullopt;
    }
    DownloadManifest& manifest = work_.manifest();
    std::map<std::size_t, RecordedFields> before;
    for (const auto& [index, unused] : batch.entries) {
        before.emplace(index, RecordedFields(manifest.entries.at(index)));
    }
    for (const auto& [index, unused] : batch.left) {
        before.emplace(index, RecordedFields(manifest.entries.at(index)));
    }
    // The data is flushed on another thread while the manifest that counts it is recorded, written and
    // flushed on this one: a small file's checkpoint waits for the two flushes at once, not one after the
    // other. Only the manifest's rename waits for both (DownloadWorkArea::saveClaims). The flush uses this
    // object and the batch's descriptor: it is awaited on every way out, a failure's too.
    std::future<void> flushed = startFlush(batch);
    std::uint64_t manifestLength = 0;
    try {
        record(batch);
        manifestLength = work_.saveClaims([&flushed] {
            if (flushed.valid()) {
                flushed.get();
            }
        });
    } catch (...) {
        // Taken back: a later save must not claim what a failed flush may have dropped.
        for (const auto& [index, fields] : before) {
            fields.putBack(manifest.entries.at(index));
        }
        // Joined before the failure leaves; the data's own failure goes first, as when its flush came first.
        if (flushed.valid()) {
            flushed.get();
        }
        throw;
    }
    {
        std::lock_guard lock(mutex_);
        lastCommit_ = clock_.continuousNow();
        byteInterval_ = std::max(chunkLength_, manifestLength * manifestShare);
    }
    if (batch.entries.empty()) {
        return std::nullopt; // no progress to tell
    }
    work_.notify(StagingStep::progressSaved);
    return Report{manifest.durableBytes(), batch.entries.rbegin()->first, fileCountsOf(manifest)};
}

void DownloadCheckpoints::record(const Batch& batch) {
    DownloadManifest& manifest = work_.manifest();
    for (const auto& [index, written] : batch.entries) {
        DownloadManifest::Entry& entry = manifest.entries.at(index);
        entry.version = written.version;
        if (written.bytes >= entry.durableBytes) {
            entry.durableBytes = written.bytes;
            entry.durableSample = written.proof ? std::optional(written.proof->sample) : std::nullopt;
            entry.durableDigest = written.proof ? written.proof->digest : DurableDigest{};
            // What proves the file now is what it durably holds; what a let-go left is told again below.
            entry.seal.reset();
            entry.leftStamp.reset();
        }
        entry.complete = entry.complete || written.complete;
    }
    // After the bytes: a file is let go of after its last write.
    for (const auto& [index, left] : batch.left) {
        DownloadManifest::Entry& entry = manifest.entries.at(index);
        if (left.seal) {
            entry.seal = left.seal;
        }
        entry.leftStamp = left.stamp;
    }
}

} // namespace quillmere
