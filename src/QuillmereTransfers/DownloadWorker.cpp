/*
 * Carries one download from a transfer job to its published item. Unless the manifest already
 * names a published destination, run leases a session and lets fetch make three passes in order:
 * list the folders, ask for each file's version, copy the contents. The passes hand their results
 * on through the work area's manifest and skip entries already settled there, so a later attempt
 * does not repeat saved work. Publishing comes last, once the lease is closed and the stop token
 * has been checked again.
 */
#include "QuillmereTransfers/DownloadWorker.h"

#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereTransfers/DestinationAccess.h"
#include "QuillmereTransfers/DownloadCheckpoints.h"

#include <utility>

namespace quillmere {

namespace {

constexpr std::string_view preparingPhase = "Preparing download";
constexpr std::string_view readingPhase = "Reading ";
constexpr std::string_view finishingPhase = "Finishing download";

std::int64_t skippedCount(const DownloadManifest& manifest) {
    return static_cast<std::int64_t>(manifest.skipped.size());
}

} // namespace

DownloadWorker::DownloadWorker(RemoteConnector connect, Settings settings)
    : connect_(std::move(connect)), settings_(std::move(settings)), logger_("downloads") {
    // The passes dereference the clock without checking it, so an empty one in the settings has to
    // be replaced here.
    if (!settings_.clock) {
        settings_.clock = SystemClock::shared();
    }
}

DownloadResult DownloadWorker::run(const TransferJob& job, const ConnectionProfile& profile,
                                   const DownloadProgressHandler& progress, std::stop_token stop) const {
    const std::string jobID = job.id.uuidString();
    logger_.info("Download preparing job=" + jobID + " " + profile.logDescription() +
                 " remote=" + job.remotePath);

    DestinationAccess access(job.destination, settings_.bookmarks);
    DownloadWorkArea work = DownloadWorkArea::prepare(job, access.url(), settings_.observer);
    logger_.info("Download destination resolved job=" + jobID + " directory=" + access.url().path() +
                 " staging=" + work.directory().path() +
                 " preferredName=" + job.destination.preferredFileName);

    // An earlier run got as far as publishing: its result is returned again without opening a
    // session.
    if (const std::optional<URL>& published = work.manifest().publishedDestination) {
        return DownloadResult{*published, work.manifest().rootVersion(), skippedCount(work.manifest())};
    }
    progress(DownloadProgress{work.manifest().durableBytes(), std::string(preparingPhase), job.remoteVersion,
                              work.payloadURL(), false});

    RemoteSessionLease lease(profile, connect_);
    RemoteFileVersion rootVersion;
    try {
        // A stop request cuts the session at once, so that no call waits out its time limit.
        const std::stop_callback abortOnStop(stop, [&lease] { lease.abort(); });
        rootVersion = fetch(job, work, lease, progress, stop);
    } catch (...) {
        // The stop callback ended with the try block, and its destructor waits for an abort still
        // running on another thread, so close never overlaps abort.
        lease.close();
        throw;
    }
    lease.close();
    // A stop that came too late to interrupt the fetch still counts here. This is the last check:
    // publish is not given the token.
    throwIfCancelled(stop);

    progress(DownloadProgress{rootVersion.byteCount, std::string(finishingPhase), rootVersion, std::nullopt,
                              true});
    logger_.info("Publishing download job=" + jobID + " bytes=" + std::to_string(rootVersion.byteCount));
    const URL destination = work.publish(job.destination.preferredFileName);
    return DownloadResult{destination, rootVersion, skippedCount(work.manifest())};
}

RemoteFileVersion DownloadWorker::fetch(const TransferJob& job, DownloadWorkArea& work,
                                        RemoteSessionLease& lease, const DownloadProgressHandler& progress,
                                        const std::stop_token& stop) const {
    listFolders(job, work, lease, progress, stop);
    versionFiles(work, lease, stop);
    // Taken after versionFiles, which fills in missing file versions; run later reports this byte
    // count as the finished size.
    const RemoteFileVersion rootVersion = work.manifest().rootVersion();
    progress(DownloadProgress{work.manifest().durableBytes(), std::string(preparingPhase), rootVersion,
                              std::nullopt, false});
    copyFiles(work, lease, rootVersion, progress, stop);
    return rootVersion;
}

void DownloadWorker::listFolders(const TransferJob& job, DownloadWorkArea& work, RemoteSessionLease& lease,
                                 const DownloadProgressHandler& progress, const std::stop_token& stop) const {
    // Listings only append entries, so every entry before the first unlisted folder stays settled: the scan
    // resumes there, and taking the first unlisted folder each time lists breadth-first.
    //
    // Merged listings are saved at least once per checkpoint interval, and the new items are created once
    // every folder is listed, level by level: a folder of many small folders is not saved once per folder,
    // and a crash costs at most the listings of the last interval.
    const Clock& clock = *settings_.clock;
    auto lastSave = clock.continuousNow();
    bool unsaved = false;
    bool merged = false;
    std::size_t next = 0;
    for (;;) {
        const std::vector<DownloadManifest::Entry>& entries = work.manifest().entries;
        // With the root at 0 and its folders a and b at 1 and 2, listing a appends a/x at 3. The
        // scan then stops at b before it reaches a/x.
        while (next < entries.size() &&
               (entries[next].kind != RemoteEntryKind::directory || entries[next].listed)) {
            ++next;
        }
        if (next == entries.size()) {
            break;
        }
        throwIfCancelled(stop);
        // A copy, because the path is still logged after mergeListing has appended entries, which
        // can move the vector's storage.
        const std::string path = entries[next].remotePath;
        progress(DownloadProgress{work.manifest().durableBytes(), std::string(readingPhase) + path,
                                  std::nullopt, std::nullopt, false});
        const std::vector<RemoteEntry> children = lease.session(stop)->listDirectory(path, stop);
        // The loop relies on this call to mark the folder as listed: next is not advanced here, so
        // a folder left unlisted would be asked for again.
        work.mergeListing(children, next);
        unsaved = true;
        merged = true;
        logger_.debug("Directory enumerated job=" + job.id.uuidString() + " path=" + path +
                      " children=" + std::to_string(children.size()));
        // Checked only after a listing has been merged. With an interval of 5 seconds, listings
        // merged 2, 4 and 6 seconds after the last save cause one save, at 6.
        if (clock.continuousNow() - lastSave >= settings_.checkpointInterval) {
            work.save();
            unsaved = false;
            lastSave = clock.continuousNow();
        }
    }
    if (unsaved) {
        work.save();
    }
    // Not the same as unsaved, which is false again when the last listing was saved by the
    // interval. Either way the entries are saved before their items are made.
    if (merged) {
        work.materializeMissing();
    }
}

void DownloadWorker::versionFiles(DownloadWorkArea& work, RemoteSessionLease& lease,
                                  const std::stop_token& stop) const {
    // Versions are facts about the server, not local data: they are saved together, at least once per
    // checkpoint interval, and a crash only means asking again.
    const Clock& clock = *settings_.clock;
    auto lastSave = clock.continuousNow();
    bool unsaved = false;
    for (std::size_t index = 0; index < work.manifest().entries.size(); ++index) {
        DownloadManifest::Entry& entry = work.manifest().entries[index];
        if (entry.kind != RemoteEntryKind::file || entry.version) {
            continue;
        }
        const RemoteEntry answer = lease.session(stop)->attributes(entry.remotePath, stop);
        // The listing called this a file; an answer of another kind, or one without a size, ends
        // the download.
        if (answer.kind != RemoteEntryKind::file || !answer.byteCount) {
            throw RemoteError::unsupportedFile();
        }
        // An approximate date is dropped rather than recorded as exact, which leaves the size
        // alone to describe the version.
        entry.version = RemoteFileVersion{*answer.byteCount,
                                          answer.dateIsApproximate ? std::nullopt : answer.modificationDate};
        unsaved = true;
        if (clock.continuousNow() - lastSave >= settings_.checkpointInterval) {
            work.save();
            unsaved = false;
            lastSave = clock.continuousNow();
        }
    }
    if (unsaved) {
        work.save();
    }
}

void DownloadWorker::copyFiles(DownloadWorkArea& work, RemoteSessionLease& lease,
                               const RemoteFileVersion& rootVersion, const DownloadProgressHandler& progress,
                               const std::stop_token& stop) const {
    // Declared outside the try block, because the handler below still needs it after a failed
    // copy.
    DownloadCheckpoints checkpoints(work, *settings_.clock, settings_.checkpointInterval);
    FileCopier copier(work, checkpoints,
                      FileCopier::Settings{settings_.maximumReadsInFlight, settings_.availableCapacity},
                      logger_, stop);
    try {
        for (std::size_t index = 0; index < work.manifest().entries.size(); ++index) {
            const DownloadManifest::Entry& entry = work.manifest().entries[index];
            if (entry.kind != RemoteEntryKind::file || entry.complete) {
                continue;
            }
            throwIfCancelled(stop);
            const std::shared_ptr<RemoteSession> session = lease.session(stop);
            copier.download(index, *session, rootVersion, progress);
        }
        // A failure of this commit reaches the handler too, and is thrown on from there.
        checkpoints.commit();
    } catch (...) {
        // What was written before the failure is kept: the next attempt resumes after it.
        checkpoints.commitQuietly();
        throw;
    }
}

} // namespace quillmere
