/*
 * Turns reported writes into durable progress. written gathers them per entry; checkpoint takes
 * the whole batch, flushes the data, raises the manifest's counts and saves it, in that order, so
 * that saved counts do not run ahead of flushed data. mutex_ is held only for short updates, so
 * copies can report during a slow flush, and it must not be held when saving_ is taken.
 */
#include "QuillmereTransfers/DownloadCheckpoints.h"

#include "QuillmereCore/DurableFile.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace quillmere {

DownloadCheckpoints::DownloadCheckpoints(DownloadWorkArea& work, const Clock& clock,
                                         std::chrono::nanoseconds interval, std::uint64_t chunkLength)
    : work_(work), clock_(clock), interval_(interval), chunkLength_(chunkLength),
      lastCommit_(clock.continuousNow()), byteInterval_(chunkLength) {}

void DownloadCheckpoints::written(std::size_t index, std::uint64_t bytes, bool complete,
                                  std::uint64_t added) {
    std::lock_guard lock(mutex_);
    Written& entry = pending_[index];
    entry.bytes = std::max(entry.bytes, bytes);
    entry.complete = entry.complete || complete;
    bytesSinceCommit_ += added;
}

bool DownloadCheckpoints::dueLocked() const {
    return !pending_.empty() &&
           (bytesSinceCommit_ >= byteInterval_ || clock_.continuousNow() - lastCommit_ >= interval_);
}

std::optional<std::uint64_t> DownloadCheckpoints::commitIfDue(int openFile, std::size_t openIndex) {
    {
        std::lock_guard lock(mutex_);
        if (!dueLocked()) {
            return std::nullopt;
        }
    }
    // Waiting here would stall this copy for another's flush. If that checkpoint took the batch
    // since the check above and has already ended, checkpoint finds nothing pending and returns
    // nullopt.
    std::unique_lock saving(saving_, std::try_to_lock);
    if (!saving.owns_lock()) {
        return std::nullopt;
    }
    return checkpoint(openFile, openIndex);
}

void DownloadCheckpoints::commit() {
    std::lock_guard saving(saving_);
    checkpoint(-1, 0);
}

std::optional<std::uint64_t> DownloadCheckpoints::checkpoint(int openFile, std::size_t openIndex) {
    std::map<std::size_t, Written> batch;
    {
        std::lock_guard lock(mutex_);
        // Reports that arrive from here on wait for the next checkpoint, as this flush may miss
        // them. A batch whose flush throws is not put back, so a following commit does not record
        // it as durable.
        batch.swap(pending_);
        bytesSinceCommit_ = 0;
    }
    if (batch.empty()) {
        return std::nullopt;
    }
    // Everything in the batch was written before it was reported, so this flush covers it.
    if (openFile >= 0 && batch.size() == 1 && batch.begin()->first == openIndex) {
        if (::fsync(openFile) != 0) {
            throwSystemError(errno, "fsync");
        }
    } else {
        work_.syncFileSystem();
    }
    DownloadManifest& manifest = work_.manifest();
    for (const auto& [index, written] : batch) {
        DownloadManifest::Entry& entry = manifest.entries.at(index);
        entry.durableBytes = std::max(entry.durableBytes, written.bytes);
        entry.complete = entry.complete || written.complete;
    }
    const std::uint64_t manifestLength = work_.save();
    {
        std::lock_guard lock(mutex_);
        lastCommit_ = clock_.continuousNow();
        // With chunkLength_ at 8 MiB, a 100 KiB manifest leaves the interval at 8 MiB, while a 1
        // MiB manifest raises it to 16 MiB.
        byteInterval_ = std::max(chunkLength_, manifestLength * manifestShare);
    }
    work_.notify(StagingStep::progressSaved);
    return manifest.durableBytes();
}

void DownloadCheckpoints::commitQuietly() noexcept {
    try {
        commit();
    } catch (...) {
    }
}

} // namespace quillmere
