#pragma once

#include "QuillmereCore/UUID.h"
#include "QuillmereLogging/AppLogger.h"
#include "QuillmereTransfers/Disk/DestinationResolver.h"
#include "QuillmereTransfers/Job/TransferJob.h"
#include "QuillmereTransfers/Job/URL.h"

#include <memory>
#include <optional>
#include <string>

namespace quillmere {

class FolderSyncs;
class IdentityAttributes;
class MountTable;

// Removes what a job leaves in its destination folder once the job goes, starts over or completes: its
// staging folder and, as asked, its unpublished partial item. Only what ItemOwnership claims is removed;
// anything else stays, with the folders that hold it, and the log says so.
//
// Errors: DownloadError stagingChanged, DestinationPublicationError, and the file system's std::system_error
// unchanged. Safe to use from several threads for different jobs.
class StagingFolderCleanup {
public:
    // What becomes of the job's unpublished partial item beside the staging folder.
    // - remove: the job is being removed or restarted; an item that nothing proves stays, and the staging
    //   folder goes all the same.
    // - keep: the folder of a completed job goes without touching anything outside it.
    // - removeOrKeepRecord: the folder of a job the queue no longer holds, or of one whose removal was cut
    //   short; while an item that may be the partial item stays, so does the staging folder whose manifest
    //   records it.
    enum class PartialItem { remove, keep, removeOrKeepRecord };
    // Whether a removal is a first one or one done again after a removal that failed. That one's folder
    // sync may have failed after its names were gone from view, which leaves their absence unsaved whatever
    // a later sync says; done `again`, a staging folder or partial item name found free is taken and freed
    // once more, so that the next sync covers it. `againWhereSyncFailed`: a removal made earlier without a
    // sync (a completed job's folder), done again only where a sync on the folder's file system is known to
    // have failed (FolderSyncs' record), since nothing else can have dropped it; elsewhere the sync covers
    // it.
    enum class Removal { first, again, againWhereSyncFailed };

    // `syncs` shares the destination folders' syncs with the rest of the engine; `identityAttributes`, how
    // identities are read (the file system's when null); `resolver` turns a job's destination into a folder
    // (the folder path when null); `logger` says what stays and why; `mounts`, the table the destinations'
    // volumes are looked up in (read at each look when null).
    explicit StagingFolderCleanup(std::shared_ptr<FolderSyncs> syncs = nullptr,
                                  std::shared_ptr<const IdentityAttributes> identityAttributes = nullptr,
                                  std::shared_ptr<DestinationResolver> resolver = nullptr,
                                  AppLogger logger = AppLogger("downloads"),
                                  std::shared_ptr<MountTable> mounts = nullptr);

    // Removes a staging folder that belongs to `jobID` and, as `partial` says, its unpublished partial item.
    // A folder whose manifest is missing or undecodable is emptied only when it holds nothing but what this
    // code puts there; a manifest that cannot be read for another reason fails with that error; one that
    // names another job fails with stagingChanged. Nothing there is no error. `durably`: the folder's
    // absence is synced before this returns, also when it was removed earlier without a sync; without, a
    // crash may bring the folder back (for a completed job, whose folder the sweep removes again). The
    // partial item's removal is synced before the manifest, which records it, goes. Returns the name of
    // the partial item where it stays because nothing proves it the job's (it may be), nullopt otherwise.
    std::optional<std::string> remove(const URL& stagingFolder, const UUID& jobID, PartialItem partial,
                                      bool durably = true, Removal removal = Removal::first) const;
    // Resolves the job's destination and removes its staging folder there (see remove).
    void discard(const TransferJob& job, PartialItem partial, bool durably = true,
                 Removal removal = Removal::first) const;

    // Whether the folder can only be what this code leaves behind for `jobID`: nothing in it but a staging
    // folder's own items, and a "payload" only beside a manifest of the job that records that very item,
    // or, without a manifest, an empty one (a payload is made just before the first save). A published
    // download fails this, even one that carries a staging folder's name, unless it is an empty "payload"
    // alone. Any failure to look counts as false.
    static bool isLeftover(const URL& stagingFolder, const UUID& jobID);

private:
    std::shared_ptr<FolderSyncs> syncs_;
    std::shared_ptr<const IdentityAttributes> identityAttributes_;
    std::shared_ptr<DestinationResolver> resolver_;
    AppLogger logger_;
    std::shared_ptr<MountTable> mounts_;
};

} // namespace quillmere
