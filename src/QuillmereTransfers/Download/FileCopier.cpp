#include "QuillmereTransfers/Download/FileCopier.h"

#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereTransfers/Disk/ItemOwnership.h"
#include "QuillmereTransfers/Disk/ItemRecord.h"
#include "QuillmereTransfers/Disk/ItemSeal.h"
#include "QuillmereTransfers/Download/ItemFailure.h"
#include "QuillmereTransfers/Download/RemoteReadPipeline.h"
#include "QuillmereTransfers/Download/WriteAt.h"
#include "QuillmereTransfers/Job/DownloadError.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quillmere {

namespace {

constexpr std::uint64_t writeBackThreshold = 1'048'576;
// The most a rest file holds before its copy waits for the check: where the staging folder's disk makes no
// file of no name, it lives in the system's temporary folder, which may be small.
constexpr std::uint64_t mostRest = 256 * 1'048'576;

// Unknown where the file system tells no size at all (FAT through FUSE answers with zero blocks).
std::optional<std::uint64_t> volumeCapacity(int fileDescriptor) {
    struct statvfs volume {};
    if (::fstatvfs(fileDescriptor, &volume) != 0 || volume.f_blocks == 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(volume.f_bavail) * static_cast<std::uint64_t>(volume.f_frsize);
}

std::uint64_t fileLength(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        throwSystemError(errno, "fstat");
    }
    return static_cast<std::uint64_t>(status.st_size);
}

// Writes all of `bytes` at `offset`.
void writeAt(int fd, std::uint64_t offset, const Bytes& bytes) {
    quillmere::writeAt(fd, offset, bytes.data(), bytes.size());
}

// Writes the last durable byte again, unchanged, before a reopened file grows. Where the file ends on a
// cluster boundary, fusefat links the clusters a reopened file grows by after the file's first cluster (all
// but that one are lost), or refuses the write after a read of the last cluster, unless the descriptor has
// written into that last cluster first.
void rewriteLastByte(int fd, std::uint64_t durable) {
    writeAt(fd, durable - 1, readAt(fd, durable - 1, 1));
}

void setModificationDate(int fd, Date date) {
    const double seconds = date.timeIntervalSince1970();
    const double whole = std::floor(seconds);
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(whole);
    times[1].tv_nsec = std::clamp(static_cast<long>(std::lround((seconds - whole) * 1e9)), 0L, 999'999'999L);
    ::futimens(fd, times); // the date is a courtesy: a failure leaves the file system's own
}

bool holdsChangedItem(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DownloadWorkArea::EntryItemChanged&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The kept bytes of a file under check are not those the download wrote.
struct KeptBytesChanged {};

} // namespace

FileCopier::FileCopier(DownloadWorkArea& work, DownloadCheckpoints& checkpoints, Settings settings,
                       const AppLogger& logger, std::stop_token stop, FirstFailure* failures)
    : work_(work), checkpoints_(checkpoints), settings_(std::move(settings)), logger_(logger),
      stop_(std::move(stop)), failures_(failures) {
    if (!settings_.clock) {
        settings_.clock = SystemClock::shared();
    }
}

void FileCopier::checkFreeSpace(int fileDescriptor, std::uint64_t needed, const AvailableCapacity& capacity) {
    if (needed == 0) {
        return;
    }
    const std::optional<std::uint64_t> available =
        capacity ? capacity(fileDescriptor) : volumeCapacity(fileDescriptor);
    if (available && *available < needed) {
        throw DownloadError::insufficientSpace();
    }
}

void FileCopier::download(std::size_t index, RemoteSession& session) {
    const DownloadManifest::Entry& entry = work_.manifest().entries.at(index);
    if (!entry.version) {
        throw RemoteError::invalidResponse();
    }
    const std::string path = entry.remotePath;
    const RemoteFileVersion recorded = *entry.version;
    const std::uint64_t size = recorded.byteCount;
    const std::uint64_t durable = entry.durableBytes;
    const DurableDigest recordedDigest = entry.durableDigest;
    const ItemRecord kept = ItemRecord::ofEntry(work_.manifest(), index);
    logger_.debug("File download starting path=" + path + " resumeOffset=" + std::to_string(durable) +
                  " expectedBytes=" + std::to_string(size));

    const std::shared_ptr<RemoteReadableFile> remote = session.openFile(path, stop_);
    DownloadWorkArea::EntryFile local;
    try {
        // The copy holds the file to the version found now. Where the recorded one knows no date (a listing's
        // dates were approximate), that is the better record: it goes to the manifest with the first bytes
        // it vouches for, so that the check after the copy and every later resume see a rewrite of the same
        // size.
        const RemoteFileVersion version = remote->attributes(stop_);
        if (!recorded.admits(version)) {
            throw DownloadError::sourceChanged();
        }
        local = openUnlessChanged(index);
        const int file = local.fd.get();
        checkFreeSpace(file, durable < size ? size - durable : 0, settings_.availableCapacity);
        // Bytes past the durable count, where a cut failed, are written over: nothing is cut here, since
        // some disks refuse to (fusefat). The length is checked once the copy is done.
        if (durable > 0 && fileLength(file) < durable) {
            throw DownloadError::stagingChanged();
        }
        // Asked once: a file still under check is written into only once it passed, one found changed
        // never.
        const KeptBytesCheck::Verdict verdict = verdictOf(file);
        if (verdict == KeptBytesCheck::Verdict::changed) {
            throw KeptBytesChanged();
        }
        const bool checked = verdict == KeptBytesCheck::Verdict::pending;
        auto written = std::make_shared<WrittenBytes>();
        if (durable > 0) {
            written = std::make_shared<WrittenBytes>(
                durable, recordedDigest, verifyResumePoint(*remote, file, {index, kept, durable}, path));
            if (durable < size && !checked) {
                rewriteLastByte(file, durable);
            }
        }
        std::optional<RestFile> rest;
        if (checked && durable < size) {
            rest.emplace(DownloadWorkArea::folderPath(work_.directory()), durable);
        }
        copyChunks(*remote, file, index, version, durable, written, rest);
        if (checked && durable >= size) {
            requireKept(file, index);
        }
        if (fileLength(file) != size) {
            throw DownloadError::stagingChanged();
        }

        if (remote->attributes(stop_) != version) {
            throw DownloadError::sourceChanged();
        }
        if (version.modificationDate) {
            setModificationDate(file, *version.modificationDate);
        }
        // Completion adds no bytes: it is saved without a report.
        checkpoints_.written(index, file, version, size, written, true, 0);
        checkpoints_.commitIfDue();
        remote->close();
        closeChanged(local, index);
    } catch (const KeptBytesChanged&) {
        // Left exactly as it is; the worker leaves it beside and fetches the entry anew.
        logger_.notice("File download leaves a file whose kept bytes changed path=" + path);
        remote->close();
        closeChanged(local, index);
    } catch (...) {
        // Named before it is recorded: the first failure recorded is the one the attempt ends with.
        const std::exception_ptr error = itemFailure(std::current_exception(), work_.manifest(), index);
        if (holdsChangedItem(error)) {
            local.fd.reset(); // another hand's change: nothing of it is recorded as what the download left
        }
        closeChanged(local, index);
        if (RemoteError::holds(error, RemoteError::Case::fileNotFound)) {
            // The server answered that the file is gone: the session is sound and serves the other files,
            // and the caller decides what the missing file costs.
            logger_.notice("File download found no file path=" + path);
            remote->close();
            throw;
        }
        const bool first = failures_ == nullptr || failures_->record(error);
        // A pause or a cancellation aborts the session, which fails the reads in flight: no failure.
        if (first && !CancellationError::holds(error) && !stop_.stop_requested()) {
            logger_.error("File download failed path=" + path, error);
        }
        session.abort();
        remote->close();
        std::rethrow_exception(error);
    }
}

void FileCopier::closeChanged(DownloadWorkArea::EntryFile& local, std::size_t index) noexcept {
    if (!local.fd) {
        return;
    }
    try {
        // A file whose kept bytes are not proven (still read, or changed) is let go of without a word: what a
        // let-go records of it and remembers would vouch for bytes that may be someone else's.
        if (verdictOf(local.fd.get()) != KeptBytesCheck::Verdict::unknown &&
            verdictOf(local.fd.get()) != KeptBytesCheck::Verdict::kept) {
            local.fd.reset();
            return;
        }
        const DownloadWorkArea::LeftFile left = work_.letGoOfEntryFile(index, local);
        if (left.seal || left.stamp) {
            checkpoints_.leftAs(index, left);
        }
    } catch (...) {
        // Unsealed, the file is unproven to the next attempt, which starts beside it.
    }
    local.fd.reset();
}

Bytes FileCopier::verifyResumePoint(RemoteReadableFile& remote, int local, const KeptPart& kept,
                                    const std::string& path) {
    const std::uint64_t durable = kept.durable;
    static_assert(verificationWindow >= ItemSeal::sampleLength, "the bytes checked hold the sample");
    logger_.debug("Verifying resume prefix and boundary path=" + path +
                  " durableBytes=" + std::to_string(durable));
    const std::uint64_t window = std::min(durable, verificationWindow);
    // The start of the file and the bytes just before the resume point; one range when they meet, so the
    // server is always read forwards.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    if (durable <= 2 * window) {
        ranges.emplace_back(0, durable);
    } else {
        ranges.emplace_back(0, window);
        ranges.emplace_back(durable - window, window);
    }
    Bytes below; // the bytes checked last, which end at the resume point
    for (const auto& [start, length] : ranges) {
        for (std::uint64_t done = 0; done < length;) {
            const auto piece = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(length - done, RemoteReadPipeline::pieceLength));
            const Bytes server = RemoteReadPipeline::readExactly(remote, start + done, piece, stop_);
            if (readAt(local, start + done, piece) != server) {
                throwDifferenceAtResumePoint(local, kept);
            }
            below.insert(below.end(), server.begin(), server.end());
            done += piece;
        }
    }
    if (below.size() > ItemSeal::sampleLength) {
        below.erase(below.begin(), below.end() - static_cast<std::ptrdiff_t>(ItemSeal::sampleLength));
    }
    return below;
}

void FileCopier::throwDifferenceAtResumePoint(int local, const KeptPart& kept) {
    // The server's bytes differ from the kept ones: the server's file changed only where the kept bytes are
    // still those the download wrote. Otherwise someone changed the partial download: a file the check
    // beside the transfer reads is its to judge (KeptBytesChanged where it found the change, and the file is
    // left beside); one proven before, by the next preparation, which finds the change and sets it aside.
    if (verdictOf(local) != KeptBytesCheck::Verdict::unknown) {
        requireKept(local, kept.index);
    } else if (!ItemOwnership::holdsWrittenBytes(local, kept.record)) {
        logger_.notice("File download found its kept bytes changed path=" +
                       work_.manifest().entries.at(kept.index).remotePath);
        throw DownloadWorkArea::EntryItemChanged(kept.index);
    }
    throw DownloadError::sourceChanged();
}

DownloadWorkArea::EntryFile FileCopier::openUnlessChanged(std::size_t index) {
    try {
        return work_.openEntryFile(index);
    } catch (const DownloadError& error) {
        // Refused as changed: where the check found the file at the entry's name changed, that file alone
        // is left beside, as the check's verdict says, and the attempt goes on.
        if (error.errorCase() == DownloadError::Case::stagingChanged && settings_.check &&
            settings_.check->foundChanged()) {
            const std::optional<std::string> path = work_.localURL(index).fileSystemPath();
            const FileDescriptor item(
                path ? ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1);
            if (item && verdictOf(item.get()) == KeptBytesCheck::Verdict::changed) {
                throw KeptBytesChanged();
            }
        }
        throw;
    }
}

KeptBytesCheck::Verdict FileCopier::verdictOf(int local) const {
    return settings_.check ? settings_.check->verdictOf(local) : KeptBytesCheck::Verdict::unknown;
}

void FileCopier::requireKept(int local, std::size_t index) {
    if (!settings_.check) {
        return;
    }
    // Meanwhile the row goes on saying how far the check got.
    const KeptBytesCheck::Verdict verdict = settings_.check->awaitVerdictOf(
        local, stop_, [&](const KeptBytesCheck::Progress&) { checkpoints_.received(index, 0); });
    if (verdict == KeptBytesCheck::Verdict::changed) {
        throw KeptBytesChanged();
    }
}

void FileCopier::joinWhenKept(int local, std::size_t index, const RemoteFileVersion& version,
                              std::uint64_t end, const std::shared_ptr<WrittenBytes>& written,
                              std::optional<RestFile>& rest) {
    // Hashed now, so that the bytes the rest holds are not held in memory as well.
    (void)written->proofThrough(end);
    const bool last = end == version.byteCount;
    if (last || end - rest->base() >= mostRest) {
        requireKept(local, index);
    } else if (const KeptBytesCheck::Verdict verdict = verdictOf(local);
               verdict != KeptBytesCheck::Verdict::kept) {
        if (verdict == KeptBytesCheck::Verdict::changed) {
            throw KeptBytesChanged();
        }
        return;
    }
    const std::uint64_t base = rest->base();
    if (base > 0) {
        rewriteLastByte(local, base);
    }
    rest->joinTo(local, end);
    rest.reset();
    ::sync_file_range(local, static_cast<off_t>(base), static_cast<off_t>(end - base), SYNC_FILE_RANGE_WRITE);
    const bool endsLargeFile = last && version.byteCount > chunkLength;
    checkpoints_.written(index, local, version, end, written, false,
                         endsLargeFile ? std::max(end - base, chunkLength) : end - base);
    checkpoints_.commitIfDue();
}

void FileCopier::copyChunks(RemoteReadableFile& remote, int local, std::size_t index,
                            const RemoteFileVersion& version, std::uint64_t durable,
                            const std::shared_ptr<WrittenBytes>& written, std::optional<RestFile>& rest) {
    const std::uint64_t size = version.byteCount;
    if (durable >= size) {
        return;
    }
    RemoteReadPipeline pipeline(remote, durable, size, settings_.maximumReadsInFlight, stop_,
                                *settings_.clock);
    while (durable < size) {
        throwIfCancelled(stop_);
        const std::uint64_t length = std::min(size - durable, chunkLength);
        std::uint64_t collected = 0;
        try {
            // Each piece goes to the file as it arrives, while it is still in the processor's cache; the
            // chunk counts only once all of it is written.
            while (collected < length) {
                Bytes piece = pipeline.next();
                if (rest) {
                    rest->write(durable + collected, piece);
                } else {
                    writeAt(local, durable + collected, piece);
                }
                const std::size_t arrived = piece.size();
                written->append(std::move(piece));
                collected += arrived;
                checkpoints_.received(index, arrived);
            }
            throwIfCancelled(stop_);
        } catch (...) {
            // A chunk that did not arrive whole, or was cancelled meanwhile, leaves nothing of itself in the
            // file. Should the cut fail, the next resume writes over what it left. A rest file goes whole.
            if (rest) {
                checkpoints_.discarded(durable - rest->base() + collected);
            } else {
                (void)::ftruncate(local, static_cast<off_t>(durable));
                checkpoints_.discarded(collected);
            }
            throw;
        }
        if (rest) {
            durable += length;
            joinWhenKept(local, index, version, durable, written, rest);
            continue;
        }
        // Starts writing the chunk back now, so that the flush at the next checkpoint finds little left.
        ::sync_file_range(local, static_cast<off_t>(durable), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
        durable += length;
        // The end of a large file is a durability point like each of its whole chunks.
        const bool endsLargeFile = durable == size && size > chunkLength;
        checkpoints_.written(index, local, version, durable, written, false,
                             endsLargeFile ? std::max(length, chunkLength) : length);
        checkpoints_.commitIfDue();
    }
}

} // namespace quillmere
