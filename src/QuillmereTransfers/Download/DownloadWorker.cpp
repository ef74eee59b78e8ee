#include "QuillmereTransfers/Download/DownloadWorker.h"

#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereTransfers/Coordinator/ReusableThreads.h"
#include "QuillmereTransfers/Disk/DestinationAccess.h"
#include "QuillmereTransfers/Disk/DestinationPublicationError.h"
#include "QuillmereTransfers/Download/DownloadCheckpoints.h"
#include "QuillmereTransfers/Download/DownloadLanes.h"
#include "QuillmereTransfers/Download/ItemFailure.h"
#include "QuillmereTransfers/Download/RemoteReadPipeline.h"
#include "QuillmereTransfers/Job/DownloadError.h"
#include "QuillmereTransfers/Queue/TransferQueueError.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <numeric>
#include <system_error>
#include <utility>

namespace quillmere {

namespace {

constexpr std::string_view preparingPhase = "Preparing download";
constexpr std::string_view readingPhase = "Reading ";
constexpr std::string_view finishingPhase = "Finishing download";
// Each file copied at once keeps at least one chunk's reads in flight.
constexpr std::size_t minimumReadsInFlight = FileCopier::chunkLength / RemoteReadPipeline::pieceLength;

// The indices of the file entries that `wanted` picks, in manifest order.
template <class Predicate>
std::vector<std::size_t> fileIndices(const DownloadManifest& manifest, Predicate wanted) {
    std::vector<std::size_t> indices;
    for (std::size_t index = 0; index < manifest.entries.size(); ++index) {
        const DownloadManifest::Entry& entry = manifest.entries[index];
        if (entry.kind == RemoteEntryKind::file && wanted(entry)) {
            indices.push_back(index);
        }
    }
    return indices;
}

// Saves a work area's manifest while facts about the server accumulate: at most once per interval, and
// once more at the end for what is left. A crash only means asking the server again.
class GroupedSaves {
public:
    GroupedSaves(DownloadWorkArea& work, const Clock& clock, std::chrono::nanoseconds interval)
        : work_(work), clock_(clock), interval_(interval), lastSave_(clock.continuousNow()) {}

    void changed() {
        if (isDue()) {
            work_.save();
        }
    }
    // The same for changes made under `lanes`, the lock that guards the manifest: its text is taken under
    // the lock and written outside it, so that the other lanes go on meanwhile. Of two texts, the newer is
    // never overwritten by the older.
    void changed(std::unique_lock<std::mutex>& lanes) {
        if (!isDue()) {
            return;
        }
        std::string text = work_.encodedManifest();
        const std::uint64_t sequence = ++encoded_;
        lanes.unlock();
        {
            std::lock_guard writing(writing_);
            if (sequence > written_) {
                work_.saveEncoded(std::move(text));
                written_ = sequence;
            }
        }
        lanes.lock();
    }
    void finish() {
        if (unsaved_) {
            work_.save();
            unsaved_ = false;
        }
    }
    bool hasUnsaved() const { return unsaved_; }

private:
    // Notes a change; true when a save is due, which the caller then makes.
    bool isDue() {
        unsaved_ = true;
        if (clock_.continuousNow() - lastSave_ < interval_) {
            return false;
        }
        unsaved_ = false;
        lastSave_ = clock_.continuousNow();
        return true;
    }

    DownloadWorkArea& work_;
    const Clock& clock_;
    const std::chrono::nanoseconds interval_;
    std::chrono::nanoseconds lastSave_;
    bool unsaved_ = false;
    std::uint64_t encoded_ = 0;
    std::mutex writing_; // one write at a time, in the order of the texts
    std::uint64_t written_ = 0;
};

// A folder download's files, for its reports; none for a file.
std::optional<DownloadFileCounts> folderFiles(const DownloadManifest& manifest) {
    if (manifest.entries.empty() || manifest.entries.front().kind != RemoteEntryKind::directory) {
        return std::nullopt;
    }
    return fileCountsOf(manifest);
}

// A folder's report while it is listed or its items are made: what it holds so far, and the step's count.
DownloadProgress preparationReport(const DownloadManifest& manifest, std::string phase,
                                   DownloadPreparation preparation) {
    DownloadProgress report{manifest.durableBytes(), std::move(phase), std::nullopt, std::nullopt, false,
                            folderFiles(manifest)};
    report.preparation = preparation;
    return report;
}

// A report while the bytes kept by an earlier attempt are read, and nothing else moves.
DownloadProgress checkReport(std::uint64_t durable, const std::optional<RemoteFileVersion>& version,
                             const KeptBytesCheck::Progress& checked) {
    DownloadProgress report{durable, std::string(preparingPhase), version, std::nullopt, false};
    report.checking = DownloadCheck{checked.checked, checked.total};
    return report;
}

// The name of the earlier item this download started beside, for the job's row.
std::optional<std::string> besideItemName(const DownloadWorkArea& work) {
    if (const auto& unproven = work.unprovenItem()) {
        return unproven->name;
    }
    return std::nullopt;
}

// The report that the download is being prepared in `work`, with the earlier item it started beside.
DownloadProgress preparingReport(const TransferJob& job, const DownloadWorkArea& work) {
    DownloadProgress report{work.manifest().durableBytes(),
                            std::string(preparingPhase),
                            job.remoteVersion,
                            work.payloadURL(),
                            false,
                            folderFiles(work.manifest()),
                            besideItemName(work)};
    report.startedBesideChanged = work.unprovenItem() && work.unprovenItem()->bytesChanged();
    return report;
}

// Whether the entry of `remotePath` left its item in the partial download as it was, for another name.
bool leftChangedItem(const DownloadManifest& manifest, const std::string& remotePath) {
    return std::any_of(
        manifest.changedItems.begin(), manifest.changedItems.end(),
        [&](const DownloadManifest::ChangedItem& item) { return item.remotePath == remotePath; });
}

// The items saved beside an item of the partial download that no longer showed what the download wrote
// there, with the names they were saved as.
std::vector<DownloadResult::Renamed> besideChangedItems(const DownloadManifest& manifest) {
    std::vector<DownloadResult::Renamed> beside;
    for (const DownloadManifest::Entry& entry : manifest.entries) {
        if (!entry.localComponents.empty() && leftChangedItem(manifest, entry.remotePath)) {
            beside.push_back({entry.remotePath, entry.localComponents.back()});
        }
    }
    return beside;
}

// The items below the root whose local names are not their remote names: the listing gave them a numbered
// variant where another item of the folder folds to the same name.
std::vector<DownloadResult::Renamed> renamedItems(const DownloadManifest& manifest) {
    std::vector<DownloadResult::Renamed> renamed;
    for (const DownloadManifest::Entry& entry : manifest.entries) {
        if (entry.localComponents.empty() || leftChangedItem(manifest, entry.remotePath)) {
            continue;
        }
        const std::string& saved = entry.localComponents.back();
        const std::size_t slash = entry.remotePath.find_last_of('/');
        const std::string_view remoteName =
            std::string_view(entry.remotePath).substr(slash == std::string::npos ? 0 : slash + 1);
        if (remoteName != saved) {
            renamed.push_back({entry.remotePath, saved});
        }
    }
    return renamed;
}

DownloadResult publishedResult(URL destination, RemoteFileVersion version, const DownloadManifest& manifest) {
    const auto unreadable = static_cast<std::int64_t>(manifest.unreadable.size());
    const auto unrequestable = static_cast<std::int64_t>(manifest.unrequestable.size());
    const auto missing = static_cast<std::int64_t>(manifest.missing.size());
    return DownloadResult{std::move(destination),
                          version,
                          static_cast<std::int64_t>(manifest.skipped.size()) + unreadable + unrequestable +
                              missing,
                          unreadable,
                          unrequestable,
                          missing,
                          manifest.refused,
                          renamedItems(manifest),
                          besideChangedItems(manifest)};
}

// Whether a failure of the item at `index` costs that item alone: one below the root that the server, which
// listed it, now answers it cannot find. Everything else ends the attempt.
bool isMissingItem(const std::exception_ptr& error, std::size_t index) {
    return index != 0 && RemoteError::holds(error, RemoteError::Case::fileNotFound);
}

// The indices of the items that turned out missing while lanes worked on them.
class MissingItems {
public:
    explicit MissingItems(const DownloadManifest& manifest) : manifest_(manifest) {}

    // Runs `body` for the item at `index`; a failure that costs the item alone is noted instead of thrown.
    template <class Body>
    void run(std::size_t index, Body body) {
        try {
            body();
        } catch (...) {
            if (!isMissingItem(std::current_exception(), index)) {
                std::rethrow_exception(itemFailure(std::current_exception(), manifest_, index));
            }
            std::lock_guard lock(mutex_);
            indices_.push_back(index);
        }
    }
    // Once the lanes are done.
    std::vector<std::size_t> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(indices_, {});
    }

private:
    // Read only while the entries stand still (a batch's lanes run).
    const DownloadManifest& manifest_;
    std::mutex mutex_;
    std::vector<std::size_t> indices_;
};

// Whether the disk refused a create or a write where the folder let the download in: the refusal of a full
// disk where the file system has no word for that (fusefat answers EPERM), as much as a refusal of another
// kind.
bool isRefusal(const std::exception& error) {
    if (const auto* download = dynamic_cast<const DownloadError*>(&error)) {
        return download->errorCase() == DownloadError::Case::writeRefused;
    }
    int code = 0;
    if (const auto* publication = dynamic_cast<const DestinationPublicationError*>(&error)) {
        if (publication->errorCase() != DestinationPublicationError::Case::posix) {
            return false;
        }
        code = publication->errorNumber();
    } else if (const auto* system = dynamic_cast<const std::system_error*>(&error);
               system != nullptr && system->code().category() == std::generic_category()) {
        code = system->code().value();
    }
    return code == EPERM || code == EACCES;
}

// How often a publication may leave items behind to fetch again before the attempt gives up: a second time
// means that the partial item keeps changing under the download.
constexpr int publicationRounds = 2;

// Picks the files a folder download copies next, and makes their items. The first batch is as small as the
// lanes allow, so that bytes flow within moments whatever the disk; later ones grow while making them takes
// little time (one sync and one save serve a whole batch) and shrink again where it takes long, so that the
// copies are never held up for more than about `makingTarget` at a time.
class FileBatches {
public:
    static constexpr std::chrono::milliseconds makingTarget{1000};
    static constexpr std::size_t largestBatch = 1024;

    FileBatches(std::size_t lanes, const Clock& clock) : smallest_(lanes), size_(lanes), clock_(clock) {}

    // The next incomplete files from manifest index `from`, up to the batch size, stopping before the first
    // one whose item is yet to be made unless it comes first (then up to the first one that has an item).
    std::vector<std::size_t> next(const DownloadManifest& manifest, std::size_t from) const {
        std::vector<std::size_t> batch;
        std::optional<bool> made;
        for (std::size_t index = from; index < manifest.entries.size() && batch.size() < size_; ++index) {
            const DownloadManifest::Entry& entry = manifest.entries[index];
            if (entry.kind != RemoteEntryKind::file || entry.complete) {
                continue;
            }
            const bool hasItem = entry.identity.has_value();
            if (made && *made != hasItem) {
                break;
            }
            made = hasItem;
            batch.push_back(index);
        }
        return batch;
    }
    bool needsMaking(const DownloadManifest& manifest, const std::vector<std::size_t>& batch) const {
        return !manifest.entries[batch.front()].identity;
    }
    void make(DownloadWorkArea& work, const std::vector<std::size_t>& batch) {
        const std::chrono::nanoseconds start = clock_.continuousNow();
        work.materializeFiles(batch);
        const std::chrono::nanoseconds took = clock_.continuousNow() - start;
        if (took * 2 < makingTarget) {
            size_ = std::min(size_ * 2, largestBatch);
        } else if (took > makingTarget) {
            size_ = std::max(size_ / 2, smallest_);
        }
    }

private:
    const std::size_t smallest_;
    std::size_t size_;
    const Clock& clock_;
};

} // namespace

DownloadWorker::DownloadWorker(RemoteConnector connect, Settings settings)
    : connect_(std::move(connect)), settings_(std::move(settings)), logger_(settings_.logger) {
    if (!settings_.clock) {
        settings_.clock = SystemClock::shared();
    }
    if (!settings_.folderSyncs) {
        settings_.folderSyncs = std::make_shared<FolderSyncs>();
    }
    if (!settings_.mounts) {
        settings_.mounts = std::make_shared<MountTable>();
    }
    flushThreads_ = std::make_shared<ReusableThreads>();
}

DownloadResult DownloadWorker::run(const TransferJob& job, const ConnectionProfile& profile,
                                   const DownloadProgressHandler& progress, std::stop_token stop) const {
    const std::string jobID = job.id.uuidString();
    logger_.info("Download preparing job=" + jobID + " " + profile.logDescription() +
                 " remote=" + job.remotePath);

    DestinationAccess access(job.destination, settings_.destinationResolver, settings_.mounts);
    try {
        return runIn(access.url(), job, profile, progress, stop);
    } catch (const CancellationError&) {
        throw;
    } catch (const RemoteError&) {
        throw;
    } catch (const TransferQueueError&) {
        throw; // the queue's refusal through the progress handler
    } catch (const std::exception& error) {
        if (const auto* download = dynamic_cast<const DownloadError*>(&error);
            download != nullptr && download->errorCase() == DownloadError::Case::invalidDestination) {
            throw; // logged where it was found
        }
        // A disk that went away fails whatever touched it first, with whatever error its driver gives
        // (ENOTCONN from a FUSE file system whose daemon ended, EIO, ENODEV): what the user needs to know is
        // that the folder is gone, and that the download goes on once it is back. A daemon that ended
        // normally unmounts its disk and leaves the mount folder, which answers again: the error the open
        // items met says it all the same.
        const auto* system = dynamic_cast<const std::system_error*>(&error);
        const bool generic = system != nullptr && system->code().category() == std::generic_category();
        const bool diskGone = generic && DestinationAccess::signalsDiskGone(system->code().value());
        // An item gone under the download is the destination no longer being there only where the folder
        // itself no longer answers at its path (a folder renamed on a FAT disk leaves its open descriptor
        // naming nothing): an item of the partial download that is gone is made again by the next
        // preparation, and the payload gone is the partial download's change.
        if (!diskGone && access.answers()) {
            throwIfShortOfSpace(job, access, error);
            throw;
        }
        logger_.error("Download destination stopped answering job=" + jobID, error);
        throw DownloadError::invalidDestination();
    }
}

void DownloadWorker::throwIfShortOfSpace(const TransferJob& job, const DestinationAccess& access,
                                         const std::exception& error) const {
    if (!isRefusal(error)) {
        return;
    }
    std::uint64_t needed = 1;
    if (job.remoteVersion && job.remoteVersion->byteCount > job.durableByteCount) {
        needed = job.remoteVersion->byteCount - job.durableByteCount;
    }
    const std::optional<std::uint64_t> free = access.reportedFreeSpace();
    if (free && *free < needed) {
        logger_.error("Download refused by a disk short of space job=" + job.id.uuidString() +
                          " free=" + std::to_string(*free) + " needed=" + std::to_string(needed),
                      error);
        throw DownloadError::insufficientSpace();
    }
}

DownloadResult DownloadWorker::runIn(const URL& folder, const TransferJob& job,
                                     const ConnectionProfile& profile,
                                     const DownloadProgressHandler& progress,
                                     const std::stop_token& stop) const {
    const std::string jobID = job.id.uuidString();
    // A first attempt needs the server at once. It asks first whether the item can be requested at all, so
    // that one whose name no request can carry fails before anything is made for it in the destination.
    auto lease = std::make_unique<RemoteSessionLease>(profile, connectorFor(job));
    // Its session serves the first round of the fetch; should the attempt end before, it goes back unused.
    struct UnusedLease {
        const DownloadWorker& worker;
        std::unique_ptr<RemoteSessionLease>& lease;
        const std::stop_token& stop;
        ~UnusedLease() {
            if (lease) {
                worker.endLease(*lease, true, stop);
            }
        }
    } unused{*this, lease, stop};
    if (!DownloadWorkArea::hasStagingFolder(job.id, folder) &&
        !lease->session(stop)->canRequest(job.remotePath)) {
        throw RemoteError::unrequestableName();
    }
    // The durable count of the latest report, which a report of the reading alone repeats: counts never go
    // backwards.
    std::atomic<std::uint64_t> durable = job.durableByteCount;
    // The reading of kept bytes beside the transfer, one for each preparation.
    std::shared_ptr<KeptBytesCheck> check;
    // While the kept bytes are read beside the transfer, every report says how far the reading got.
    const DownloadProgressHandler reporting = [&progress, &check, &durable](const DownloadProgress& report) {
        durable = report.durableBytes;
        const std::optional<KeptBytesCheck::Progress> checked = check->progress();
        if (!checked || report.checking) {
            progress(report);
            return;
        }
        DownloadProgress shown = report;
        shown.checking = DownloadCheck{checked->checked, checked->total};
        progress(shown);
    };
    const auto prepare = [&] {
        check = std::make_shared<KeptBytesCheck>(
            stop,
            [&](const KeptBytesCheck::Progress& checked) {
                progress(checkReport(durable.load(), job.remoteVersion, checked));
            },
            settings_.keptBytesRead);
        return DownloadWorkArea::prepare(job, folder, settings_.observer, settings_.folderSyncs,
                                         settings_.identityAttributes, settings_.exclusiveRenames,
                                         DownloadWorkArea::NewFiles::whenCopied, check);
    };
    DownloadWorkArea work = prepare();
    for (bool proveAgain = true;; proveAgain = false) {
        try {
            DownloadResult result = downloadIn(work, lease, job, profile, reporting, *check, stop);
            result.completedStaging = work.releaseCompleted();
            return result;
        } catch (const CancellationError&) {
            throw;
        } catch (const RemoteError&) {
            throw;
        } catch (const TransferQueueError&) {
            throw;
        } catch (const std::exception& error) {
            // A folder removed under the download fails whatever touches it first, with whatever error that
            // meets (a file gone, a folder that takes no new names, an item that changed), and on some disks
            // the folder itself stays, held by the files still open in it: what the user needs to know is
            // that the download folder is no longer where the job names it.
            if (!work.reachesItsFolders()) {
                logger_.error("Download destination no longer at its path job=" + jobID +
                                  " directory=" + folder.path(),
                              error);
                throw DownloadError::invalidDestination();
            }
            // An item of the partial download that changed or went since the preparation proved it: the
            // preparation judges it again, as it judges every item, and the rest goes on beside it.
            if (!proveAgain || !showsItemChanged(error)) {
                throw;
            }
            logger_.notice("Download proves its partial items again job=" + jobID +
                           " reason=an item changed or went since they were proven");
        }
        work = prepare();
    }
}

bool DownloadWorker::showsItemChanged(const std::exception& error) {
    if (dynamic_cast<const DownloadWorkArea::EntryItemChanged*>(&error) != nullptr) {
        return true;
    }
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    return system != nullptr && system->code() == std::errc::no_such_file_or_directory;
}

void DownloadWorker::requireFolders(const DownloadWorkArea& work) {
    if (!work.reachesItsFolders()) {
        throw DownloadError::invalidDestination(); // logged as the attempt ends
    }
}

DownloadResult DownloadWorker::downloadIn(DownloadWorkArea& work, std::unique_ptr<RemoteSessionLease>& lease,
                                          const TransferJob& job, const ConnectionProfile& profile,
                                          const DownloadProgressHandler& progress, KeptBytesCheck& check,
                                          const std::stop_token& stop) const {
    const std::string jobID = job.id.uuidString();
    const URL& folder = work.destinationFolder();
    if (const auto& unproven = work.unprovenItem()) {
        logger_.notice(unprovenItemLogLine(job.id, *unproven));
    }
    logger_.info("Download destination resolved job=" + jobID + " directory=" + folder.path() + " staging=" +
                 work.directory().path() + " preferredName=" + job.destination.preferredFileName);

    if (const std::optional<URL>& published = work.manifest().publishedDestination) {
        requireFolders(work);
        logKeptItems(job, work);
        return publishedResult(*published, work.manifest().rootVersion(), work.manifest());
    }
    progress(preparingReport(job, work));

    for (int round = 1;; ++round) {
        if (!lease) {
            lease = std::make_unique<RemoteSessionLease>(profile, connectorFor(job));
        }
        const RemoteFileVersion rootVersion = fetchInSession(job, std::move(lease), work, progress, stop);
        if (settleKeptBytes(work, job, check, rootVersion, progress, stop)) {
            --round; // no publication was tried
            continue;
        }
        progress(DownloadProgress{rootVersion.byteCount, std::string(finishingPhase), rootVersion,
                                  std::nullopt, true});
        logger_.info("Publishing download job=" + jobID + " bytes=" + std::to_string(rootVersion.byteCount));
        // publish() looks at the folders itself, just before it moves anything.
        if (const std::optional<URL> destination = work.publish(job.destination.preferredFileName)) {
            // Published where the folder was a moment ago: should it have moved since, the job's path leads
            // to nothing, and the completion waits until the user locates the folder (the next attempt
            // finds the download published there).
            requireFolders(work);
            logKeptItems(job, work);
            return publishedResult(*destination, rootVersion, work.manifest());
        }
        const std::vector<std::size_t> again = fileIndices(
            work.manifest(), [](const DownloadManifest::Entry& entry) { return !entry.complete; });
        logger_.notice("Download fetching again items that are not its own job=" + jobID + " folder=" +
                       work.payloadURL().lastPathComponent() + " items=" + std::to_string(again.size()));
        if (round == publicationRounds) {
            throw DownloadError::stagingChanged();
        }
        work.materializeMissing(std::nullopt, DownloadWorkArea::NewFiles::whenCopied);
    }
}

bool DownloadWorker::settleKeptBytes(DownloadWorkArea& work, const TransferJob& job, KeptBytesCheck& check,
                                     const RemoteFileVersion& rootVersion,
                                     const DownloadProgressHandler& progress,
                                     const std::stop_token& stop) const {
    check.awaitAll(stop, [&](const KeptBytesCheck::Progress& checked) {
        progress(checkReport(work.manifest().durableBytes(), rootVersion, checked));
    });
    const bool payloadLeft = !work.unprovenItem();
    if (!work.leaveChangedBeside(job, check)) {
        return false;
    }
    if (payloadLeft && work.unprovenItem()) {
        // The payload itself: the download starts over beside it, and the row says so.
        logger_.notice(unprovenItemLogLine(job.id, *work.unprovenItem()));
        DownloadProgress report = preparingReport(job, work);
        report.startedBesideChanged = true; // left beside for its bytes, whatever the preparation found
        progress(report);
    }
    return true;
}

RemoteFileVersion DownloadWorker::fetchInSession(const TransferJob& job,
                                                 std::unique_ptr<RemoteSessionLease> held,
                                                 DownloadWorkArea& work,
                                                 const DownloadProgressHandler& progress,
                                                 const std::stop_token& stop) const {
    RemoteSessionLease& lease = *held;
    RemoteFileVersion rootVersion;
    try {
        // A stop request cuts the session at once, so that no call waits out its time limit.
        const std::stop_callback abortOnStop(stop, [&lease] { lease.abort(); });
        rootVersion = fetch(job, work, lease, progress, stop);
    } catch (...) {
        endLease(lease, false, stop);
        throw;
    }
    endLease(lease, true, stop);
    throwIfCancelled(stop);
    return rootVersion;
}

void DownloadWorker::logKeptItems(const TransferJob& job, const DownloadWorkArea& work) const {
    if (const std::optional<DownloadWorkArea::KeptItems>& kept = work.keptItems()) {
        logger_.notice(keptPartialLogLine(job.id, kept->item, kept->count));
    }
}

RemoteFileVersion DownloadWorker::fetch(const TransferJob& job, DownloadWorkArea& work,
                                        RemoteSessionLease& lease, const DownloadProgressHandler& progress,
                                        const std::stop_token& stop) const {
    listFolders(job, work, lease, progress, stop);
    const bool versionsUnsaved = versionFiles(work, lease, stop);
    const RemoteFileVersion rootVersion = work.manifest().rootVersion();
    progress(DownloadProgress{work.manifest().durableBytes(), std::string(preparingPhase), rootVersion,
                              std::nullopt, false, folderFiles(work.manifest())});
    if (!copyFiles(work, lease, rootVersion, progress, stop) && versionsUnsaved) {
        work.save();
    }
    if (!work.manifest().missing.empty()) {
        // Items the server no longer finds may be all of a folder that is gone: that is the download's own
        // failure, not a folder with items left out, whichever attempt found them gone.
        lease.session(stop)->attributes(job.remotePath, stop);
        logger_.notice("Download leaves out items the server no longer finds job=" + job.id.uuidString() +
                       " count=" + std::to_string(work.manifest().missing.size()));
    }
    // Without the files left out, the total is what was copied.
    return work.manifest().rootVersion();
}

void DownloadWorker::listFolders(const TransferJob& job, DownloadWorkArea& work, RemoteSessionLease& lease,
                                 const DownloadProgressHandler& progress, const std::stop_token& stop) const {
    // Listings only append entries, so every entry before the first unlisted folder stays settled: the scan
    // resumes there, and taking the first unlisted folders each time lists breadth-first. A session that
    // takes concurrent requests lists several of them at once; their listings are merged in manifest order,
    // so the manifest is the same as when they are listed one by one.
    //
    // Merged listings are saved at least once per checkpoint interval, and the new items are created once
    // every folder is listed, level by level: a folder of many small folders is not saved once per folder,
    // and a crash costs at most the listings of the last interval.
    GroupedSaves saves(work, *settings_.clock, settings_.checkpointInterval);
    bool merged = false;
    std::size_t next = 0;
    std::shared_ptr<RemoteSession> session;
    for (;;) {
        std::vector<std::size_t> batch;
        std::vector<std::string> paths;
        {
            const std::vector<DownloadManifest::Entry>& entries = work.manifest().entries;
            while (next < entries.size() &&
                   (entries[next].kind != RemoteEntryKind::directory || entries[next].listed)) {
                ++next;
            }
            const std::size_t limit = session ? laneCount(*session, entries.size()) : 1;
            for (std::size_t index = next; index < entries.size() && batch.size() < limit; ++index) {
                if (entries[index].kind == RemoteEntryKind::directory && !entries[index].listed) {
                    batch.push_back(index);
                    paths.push_back(entries[index].remotePath);
                }
            }
        }
        if (batch.empty()) {
            break;
        }
        throwIfCancelled(stop);
        for (const std::string& path : paths) {
            progress(preparationReport(
                work.manifest(), std::string(readingPhase) + path,
                DownloadPreparation{DownloadPreparation::Step::listing, work.manifest().entries.size() - 1}));
        }
        if (!session) {
            session = lease.session(stop);
        }
        std::vector<RemoteFolderListing> listings(batch.size());
        std::vector<std::exception_ptr> failures(batch.size());
        std::vector<std::size_t> positions(batch.size());
        std::iota(positions.begin(), positions.end(), 0);
        FirstFailure unused;
        runInLanes(positions, batch.size(), unused, [&](std::size_t position) {
            try {
                listings[position] = session->listFolder(paths[position], stop);
            } catch (...) {
                failures[position] = std::current_exception();
            }
        });
        std::vector<std::size_t> missing;
        for (std::size_t position = 0; position < batch.size(); ++position) {
            if (failures[position] && isMissingItem(failures[position], batch[position])) {
                missing.push_back(batch[position]);
                continue;
            }
            if (failures[position]) {
                std::rethrow_exception(itemFailure(failures[position], work.manifest(), batch[position]));
            }
            const RemoteFolderListing& listing = listings[position];
            work.mergeListing(listing.entries, batch[position], listing.unreadableCount,
                              [&session](const std::string& path) { return session->canRequest(path); });
            merged = true;
            logger_.debug("Directory enumerated job=" + job.id.uuidString() + " path=" + paths[position] +
                          " children=" + std::to_string(listing.entries.size()) +
                          " unreadable=" + std::to_string(listing.unreadableCount));
        }
        // Listings only append, so the batch's indices hold until its missing folders leave.
        work.leaveOutMissing(std::move(missing));
        saves.changed();
    }
    saves.finish();
    if (merged) {
        // The folders are made now, the files as their copies come: on a slow disk, making a large folder's
        // items takes minutes, which the row counts and the first bytes need not wait for.
        progress(preparationReport(
            work.manifest(), std::string(preparingPhase),
            DownloadPreparation{DownloadPreparation::Step::listing, work.manifest().entries.size() - 1}));
        const Clock& clock = *settings_.clock;
        std::chrono::nanoseconds lastReport = clock.continuousNow();
        work.materializeMissing(
            std::nullopt, DownloadWorkArea::NewFiles::whenCopied, [&](std::size_t made, std::size_t total) {
                const std::chrono::nanoseconds now = clock.continuousNow();
                if (made == total || now - lastReport >= DownloadCheckpoints::liveInterval) {
                    lastReport = now;
                    progress(preparationReport(
                        work.manifest(), std::string(preparingPhase),
                        DownloadPreparation{DownloadPreparation::Step::making, made, total}));
                }
            });
    }
}

bool DownloadWorker::versionFiles(DownloadWorkArea& work, RemoteSessionLease& lease,
                                  const std::stop_token& stop) const {
    const std::vector<std::size_t> unversioned =
        fileIndices(work.manifest(), [](const DownloadManifest::Entry& entry) { return !entry.version; });
    if (unversioned.empty()) {
        return false;
    }
    const std::shared_ptr<RemoteSession> session = lease.session(stop);

    // Versions are facts about the server, not local data: they are saved together.
    GroupedSaves saves(work, *settings_.clock, settings_.checkpointInterval);
    std::mutex mutex; // guards the entries' versions
    FirstFailure failures;
    MissingItems missing(work.manifest());
    runInLanes(unversioned, laneCount(*session, unversioned.size()), failures, [&](std::size_t index) {
        throwIfCancelled(stop);
        missing.run(index, [&] {
            const RemoteEntry answer = session->attributes(work.manifest().entries[index].remotePath, stop);
            if (answer.kind != RemoteEntryKind::file || !answer.byteCount) {
                throw RemoteError::unsupportedFile();
            }
            std::unique_lock lock(mutex);
            work.manifest().entries[index].version = RemoteFileVersion{
                *answer.byteCount, answer.dateIsApproximate ? std::nullopt : answer.modificationDate};
            saves.changed(lock);
        });
    });
    // Before the total is first reported, so that it never counts them.
    if (std::vector<std::size_t> gone = missing.take(); !gone.empty()) {
        work.leaveOutMissing(std::move(gone));
        return false;
    }
    // The rest is saved with the first checkpoint of the copy that follows: a version is only needed on
    // disk beside bytes it vouches for, and a crash before that means asking the server again.
    return saves.hasUnsaved();
}

bool DownloadWorker::copyFiles(DownloadWorkArea& work, RemoteSessionLease& lease,
                               const RemoteFileVersion& rootVersion, const DownloadProgressHandler& progress,
                               const std::stop_token& stop) const {
    const std::size_t incomplete = fileIndices(work.manifest(), [](const DownloadManifest::Entry& entry) {
                                       return !entry.complete;
                                   }).size();
    if (incomplete == 0) {
        return false;
    }
    throwIfCancelled(stop);
    const std::shared_ptr<RemoteSession> session = lease.session(stop);
    const std::size_t lanes = laneCount(*session, incomplete);

    // Each checkpoint that makes the download's durable count grow (or, in a folder, its count of files
    // done) reports it with the file being copied, and so do the bytes received between checkpoints;
    // reports never overlap and never go backwards.
    const bool folder = folderFiles(work.manifest()).has_value();
    DownloadCheckpoints checkpoints(
        work, *settings_.clock, settings_.checkpointInterval, FileCopier::chunkLength,
        [&](std::uint64_t durable, std::size_t index, DownloadFileCounts files, std::uint64_t received) {
            // Nothing more goes into a folder that is no longer where the job names it.
            requireFolders(work);
            DownloadProgress report{durable,     work.manifest().entries[index].remotePath,
                                    rootVersion, std::nullopt,
                                    false,       folder ? std::optional(files) : std::nullopt};
            report.receivedBytes = received;
            progress(report);
        },
        folder, [threads = flushThreads_](std::function<void()> task) { threads->run(std::move(task)); });
    const FileCopier::Settings copierSettings{
        std::max(settings_.maximumReadsInFlight / lanes, minimumReadsInFlight), settings_.availableCapacity,
        settings_.clock, work.keptBytesCheck()};
    FirstFailure failures;
    MissingItems missing(work.manifest());
    FileBatches batches(lanes, *settings_.clock);
    try {
        // Files are copied batch by batch in manifest order, each batch's items made just before its copies
        // start (the manifest changes only while no copy or checkpoint runs). Entries go only from the batch
        // being made, so the indices before it, by which the missing items and the checkpoints' pending
        // writes are noted, hold.
        for (std::size_t next = 0;;) {
            std::vector<std::size_t> batch = batches.next(work.manifest(), next);
            if (batch.empty()) {
                break;
            }
            if (batches.needsMaking(work.manifest(), batch)) {
                checkpoints.waitForCheckpoints();
                batches.make(work, batch);
                // Taken again: the entries whose names the disk refused are gone, and the files after them
                // moved into their places.
                continue;
            }
            runInLanes(batch, lanes, failures, [&](std::size_t index) {
                throwIfCancelled(stop);
                FileCopier copier(work, checkpoints, copierSettings, logger_, stop,
                                  lanes > 1 ? &failures : nullptr);
                missing.run(index, [&] { copier.download(index, *session); });
            });
            next = batch.back() + 1;
        }
        checkpoints.commit();
    } catch (...) {
        // What was written before the failure is kept: the next attempt resumes after it.
        checkpoints.commitQuietly();
        throw;
    }
    // Once the checkpoints, which know the files by their indices, are done with them.
    work.leaveOutMissing(missing.take());
    return true; // every file copied ends with a checkpoint, which saves the manifest
}

RemoteConnector DownloadWorker::connectorFor(const TransferJob& job) const {
    if (!settings_.sessions) {
        return connect_;
    }
    return [sessions = settings_.sessions,
            instanceID = job.connectionInstanceID](const ConnectionProfile& profile, std::stop_token stop) {
        return sessions->take(instanceID, profile, std::move(stop));
    };
}

void DownloadWorker::endLease(RemoteSessionLease& lease, bool clean, const std::stop_token& stop) const {
    if (settings_.sessions && clean && !stop.stop_requested()) {
        if (const std::shared_ptr<RemoteSession> session = lease.release()) {
            settings_.sessions->giveBack(session);
        }
    }
    lease.close();
}

std::size_t DownloadWorker::laneCount(const RemoteSession& session, std::size_t items) const {
    if (!session.supportsConcurrentRequests()) {
        return 1;
    }
    return std::clamp<std::size_t>(std::min(settings_.concurrentFiles, items), 1, items);
}

} // namespace quillmere
