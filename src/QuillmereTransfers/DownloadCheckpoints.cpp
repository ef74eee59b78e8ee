#include "QuillmereTransfers/DownloadCheckpoints.h"

#include "QuillmereCore/DurableFile.h"

#include <cerrno>
#include <unistd.h>

namespace quillmere {

DownloadCheckpoints::DownloadCheckpoints(DownloadWorkArea& work, const Clock& clock,
                                         std::chrono::nanoseconds interval)
    : work_(work), clock_(clock), interval_(interval), lastCommit_(clock.continuousNow()) {}

void DownloadCheckpoints::written(std::size_t index, std::uint64_t bytes, bool complete) {
    pending_[index] = Written{bytes, complete};
}

bool DownloadCheckpoints::due() const {
    return !pending_.empty() && clock_.continuousNow() - lastCommit_ >= interval_;
}

void DownloadCheckpoints::commit(int openFile, std::size_t openIndex) {
    if (pending_.empty()) {
        return;
    }
    const bool onlyOpenFile = openFile >= 0 && pending_.size() == 1 && pending_.begin()->first == openIndex;
    if (onlyOpenFile) {
        if (::fsync(openFile) != 0) {
            throwSystemError(errno, "fsync");
        }
    } else {
        work_.syncFileSystem();
    }
    DownloadManifest& manifest = work_.manifest();
    for (const auto& [index, written] : pending_) {
        DownloadManifest::Entry& entry = manifest.entries.at(index);
        entry.durableBytes = written.bytes;
        entry.complete = entry.complete || written.complete;
    }
    pending_.clear();
    work_.save();
    lastCommit_ = clock_.continuousNow();
    work_.notify(StagingStep::progressSaved);
}

void DownloadCheckpoints::commitQuietly() noexcept {
    try {
        commit();
    } catch (...) {
    }
}

} // namespace quillmere
