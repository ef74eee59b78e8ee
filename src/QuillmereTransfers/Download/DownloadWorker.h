#pragma once

#include "QuillmereCore/Clock.h"
#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereCore/RemoteSession.h"
#include "QuillmereCore/RemoteSessionLease.h"
#include "QuillmereLogging/AppLogger.h"
#include "QuillmereTransfers/Disk/DestinationResolver.h"
#include "QuillmereTransfers/Disk/FolderSyncs.h"
#include "QuillmereTransfers/Disk/MountTable.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadWorkArea.h"
#include "QuillmereTransfers/Download/DownloadProgress.h"
#include "QuillmereTransfers/Download/FileCopier.h"
#include "QuillmereTransfers/Download/SessionPool.h"
#include "QuillmereTransfers/Job/TransferJob.h"

#include <chrono>
#include <memory>
#include <stop_token>

namespace quillmere {

class DestinationAccess;
class ReusableThreads;

// What a worker may be given besides its connector; the defaults are the application's.
struct DownloadWorkerSettings {
    // Longest time between durability points while data arrives; every 2 MiB chunk written is one too. A
    // crash costs at most about this much work. Zero makes every write a durability point.
    std::chrono::nanoseconds checkpointInterval = std::chrono::seconds(1);
    // Reads in flight for one attempt at most (16 MiB), shared among the files it copies at once: on a long
    // link the server must have that much on its way to keep the link full. A file's reads start at a
    // quarter of that and grow only as far as its first reply's round trip asks (RemoteReadPipeline).
    std::size_t maximumReadsInFlight = 256;
    // Files of one attempt copied at once when the session takes concurrent requests: a folder of small
    // files is bound by round trips, not by bandwidth.
    std::size_t concurrentFiles = 8;
    // The continuous clock measures checkpoint intervals and the first reply of reads; the system's when
    // null.
    std::shared_ptr<const Clock> clock;
    // The folder path when null.
    std::shared_ptr<DestinationResolver> destinationResolver;
    // The mount table the destinations' volumes are looked up in; one of the worker's own when null.
    std::shared_ptr<MountTable> mounts;
    // When set, attempts take their sessions from it, and give back those they ended cleanly with, instead
    // of connecting anew and closing at the end.
    std::shared_ptr<SessionPool> sessions;
    AvailableCapacity availableCapacity;
    StagingObserver observer;
    // The engine's syncs of local items and their record of failed syncs, shared with the coordinator so
    // that a failure either meets counts for both; the syncs of destination folders are shared among the
    // attempts that publish into them at once. One of the worker's own when null.
    std::shared_ptr<FolderSyncs> folderSyncs;
    // How payloads are moved without replacing anything (tests take the fallback of file systems that
    // refuse exclusive renames).
    ExclusiveRenames exclusiveRenames = ExclusiveRenames::whereSupported;
    // How local items' identities are read; the file system's when null.
    std::shared_ptr<const IdentityAttributes> identityAttributes;
    // Where the worker's records go (category "downloads").
    AppLogger logger{"downloads"};
    // Hears each block the reading of kept bytes reads beside the transfer, on the reading's thread: tests
    // hold the reading there.
    KeptBytesCheck::Reading keptBytesRead;
};

// Carries out one attempt of one download job: resolves the destination, prepares or reopens the staging
// folder, connects only when the server is needed, lists a folder job breadth-first into the manifest,
// records every file's version, copies every incomplete file resumably and publishes the payload without
// overwriting anything; the files of a folder that its publication left behind, not being the download's
// own, are fetched again into the published folder, once. Everything learned is kept in the manifest, so the
// next attempt continues where this one stopped. Holds no per-attempt state: one worker serves any number of
// concurrent attempts.
//
// Files are versioned and copied in manifest order; a session that takes concurrent requests gets several
// at once (see concurrentFiles), each file still copied chunk by chunk in offset order.
//
// Reports, in order: "Preparing download" (with the payload URL) once the staging folder is ready; "Reading
// <folder>" before each listing, with the items found so far; "Preparing download" with the items found once
// every folder is listed, then with the count of the folders made; "Preparing download" with the total once
// every file is versioned; the path of the file being copied after each checkpoint that saved, and, between
// checkpoints, as its bytes arrive (receivedBytes); "Finishing download" (isPublishing) just before
// publication. A folder's files are made as the copy comes to them, a batch at a time.
//
// Cancellation: a stop request aborts the attempt's session at once, which fails every call waiting on it;
// the attempt then ends with CancellationError (or the error a cut call reported). Failures: DownloadError,
// DestinationPublicationError, RemoteError, the progress handler's error, and the file system's
// std::system_error. A local failure while the destination folder no longer answers (its disk went away), or
// is no longer at its path, ends as DownloadError invalidDestination; so does an attempt whose folder is
// renamed, removed or unmounted under it, at its next checkpoint, before publication or before it returns a
// result: nothing is published or reported complete where the job's path no longer leads. The worker never
// removes a staging folder and never touches the queue.
class DownloadWorker {
public:
    using Settings = DownloadWorkerSettings;

    explicit DownloadWorker(RemoteConnector connect, Settings settings = {});

    DownloadResult run(const TransferJob& job, const ConnectionProfile& profile,
                       const DownloadProgressHandler& progress, std::stop_token stop = {}) const;

private:
    // Throws DownloadError insufficientSpace where `error` is the disk's refusal of a create or a write and
    // the free space it reports is below what the job still needs.
    void throwIfShortOfSpace(const TransferJob& job, const DestinationAccess& access,
                             const std::exception& error) const;
    // run() once the destination folder is resolved.
    DownloadResult runIn(const URL& folder, const TransferJob& job, const ConnectionProfile& profile,
                         const DownloadProgressHandler& progress, const std::stop_token& stop) const;
    // runIn() once the work area is prepared; `lease` serves the first round of the fetch, `check` reads
    // the kept bytes beside it.
    DownloadResult downloadIn(DownloadWorkArea& work, std::unique_ptr<RemoteSessionLease>& lease,
                              const TransferJob& job, const ConnectionProfile& profile,
                              const DownloadProgressHandler& progress, KeptBytesCheck& check,
                              const std::stop_token& stop) const;
    // Waits until `check` has read every kept byte, saying how far it got; leaves every file it found
    // changed as it is, its entry made anew beside it. Returns whether there was any: then what was left
    // beside is fetched before anything is published.
    bool settleKeptBytes(DownloadWorkArea& work, const TransferJob& job, KeptBytesCheck& check,
                         const RemoteFileVersion& rootVersion, const DownloadProgressHandler& progress,
                         const std::stop_token& stop) const;
    // Throws DownloadError invalidDestination where the work area's folders are no longer where the job
    // names them (DownloadWorkArea::reachesItsFolders): checked before each report of progress written
    // and before a result is returned (publication checks before it moves anything).
    static void requireFolders(const DownloadWorkArea& work);
    // Whether `error` says that an item of the partial download changed or went since the preparation
    // proved it (DownloadWorkArea::EntryItemChanged, or an item gone): the next preparation judges it again.
    static bool showsItemChanged(const std::exception& error);
    // fetch() through the session of `lease`, which goes back to the pool when it served the whole fetch.
    RemoteFileVersion fetchInSession(const TransferJob& job, std::unique_ptr<RemoteSessionLease> lease,
                                     DownloadWorkArea& work, const DownloadProgressHandler& progress,
                                     const std::stop_token& stop) const;
    // Says what a publication by parts left where the payload was, when it left anything.
    void logKeptItems(const TransferJob& job, const DownloadWorkArea& work) const;
    RemoteFileVersion fetch(const TransferJob& job, DownloadWorkArea& work, RemoteSessionLease& lease,
                            const DownloadProgressHandler& progress, const std::stop_token& stop) const;
    void listFolders(const TransferJob& job, DownloadWorkArea& work, RemoteSessionLease& lease,
                     const DownloadProgressHandler& progress, const std::stop_token& stop) const;
    // Returns whether versions were left for a later save.
    bool versionFiles(DownloadWorkArea& work, RemoteSessionLease& lease, const std::stop_token& stop) const;
    // Returns whether it copied anything, and so saved the manifest.
    bool copyFiles(DownloadWorkArea& work, RemoteSessionLease& lease, const RemoteFileVersion& rootVersion,
                   const DownloadProgressHandler& progress, const std::stop_token& stop) const;
    // Where an attempt of `job` gets its session.
    RemoteConnector connectorFor(const TransferJob& job) const;
    // Ends an attempt's lease: a session that served the whole attempt goes back to the pool, any other
    // is closed.
    void endLease(RemoteSessionLease& lease, bool clean, const std::stop_token& stop) const;
    // How many of `items` to work on at once through `session`.
    std::size_t laneCount(const RemoteSession& session, std::size_t items) const;

    RemoteConnector connect_;
    Settings settings_;
    // Where checkpoints flush their data while they write the manifest: kept between attempts, so that a
    // run of small downloads does not make a thread for each.
    std::shared_ptr<ReusableThreads> flushThreads_;
    AppLogger logger_;
};

} // namespace quillmere
