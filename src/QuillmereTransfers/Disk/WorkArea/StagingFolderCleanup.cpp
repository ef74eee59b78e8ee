#include "QuillmereTransfers/Disk/WorkArea/StagingFolderCleanup.h"

#include "QuillmereTransfers/Disk/DestinationAccess.h"
#include "QuillmereTransfers/Disk/FolderSyncs.h"
#include "QuillmereTransfers/Disk/IdentityAttributes.h"
#include "QuillmereTransfers/Disk/ItemOwnership.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadWorkArea.h"
#include "QuillmereTransfers/Disk/WorkArea/StagingFolder.h"
#include "QuillmereTransfers/Job/DownloadError.h"

#include <system_error>

namespace quillmere {

namespace {

std::optional<LocalFolder> openFolderIfThere(const std::string& path) {
    try {
        return LocalFolder::open(path);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) {
            return std::nullopt;
        }
        throw;
    }
}

} // namespace

StagingFolderCleanup::StagingFolderCleanup(std::shared_ptr<FolderSyncs> syncs,
                                           std::shared_ptr<const IdentityAttributes> identityAttributes,
                                           std::shared_ptr<DestinationResolver> resolver, AppLogger logger,
                                           std::shared_ptr<MountTable> mounts)
    : syncs_(syncs ? std::move(syncs) : std::make_shared<FolderSyncs>()),
      identityAttributes_(std::move(identityAttributes)), resolver_(std::move(resolver)),
      logger_(std::move(logger)), mounts_(std::move(mounts)) {}

std::optional<std::string> StagingFolderCleanup::remove(const URL& stagingFolder, const UUID& jobID,
                                                        PartialItem partial, bool durably,
                                                        Removal removal) const {
    const std::optional<LocalFolder> parent =
        openFolderIfThere(DownloadWorkArea::folderPath(stagingFolder.deletingLastPathComponent()));
    if (!parent) {
        return std::nullopt;
    }
    const std::string name = stagingFolder.lastPathComponent();
    const FolderSyncs::Mark since = syncs_->mark(*parent);
    const bool again =
        removal == Removal::again || (removal == Removal::againWhereSyncFailed && since.afterFailure());
    const auto syncParent = [&] {
        syncs_->sync(*parent, since);
    };
    const std::optional<struct stat> status = parent->itemStatus(name);
    if (!status) {
        if (again) {
            // A power loss in between leaves an empty folder of a staging folder's name, which the job
            // still records.
            StagingFolder::saveAbsenceAgain(*parent, name, *syncs_, since);
        }
        if (durably) {
            syncParent();
        }
        return std::nullopt;
    }
    if (!S_ISDIR(status->st_mode)) {
        throw DownloadError::stagingChanged();
    }
    const LocalFolder staging = parent->openFolder(name);
    const ItemOwnership owner(jobID, identityAttributes_, *parent, logger_, syncs_);
    // What a crash left aside goes back to its name before anything looks at it there.
    owner.restoreAsideItems(staging);
    // A passing read failure leaves the folder for a later try; only a manifest that is missing or cannot be
    // decoded lets the folder go without its record, and then only when it holds nothing but a staging
    // folder's own items.
    std::optional<DownloadManifest> manifest = StagingFolder::decodedManifest(staging);
    std::optional<std::string> left;
    if (!manifest && !StagingFolder::holdsOnlyOwnItems(staging)) {
        throw DownloadError::stagingChanged();
    }
    if (manifest) {
        if (manifest->jobID != jobID) {
            throw DownloadError::stagingChanged();
        }
        const bool payloadGoes = partial != PartialItem::keep;
        StagingFolder::removePlaceholder(*manifest, *parent, staging, owner, payloadGoes, syncParent);
        const bool unpublished = payloadGoes && !manifest->publishedDestination && manifest->temporaryName &&
                                 !manifest->entries.empty();
        if (unpublished) {
            const std::string temporaryName = *manifest->temporaryName;
            DownloadWorkArea::checkTemporaryName(temporaryName);
            if (again && !parent->itemStatus(temporaryName)) {
                // The manifest, and so the folder, stays until the item's absence is durable.
                // Announced first, as a placeholder: a power loss in between leaves an empty folder at a name
                // the manifest announces.
                manifest->placeholder = DownloadManifest::Placeholder{temporaryName};
                if (StagingFolder::slotRecord(staging)) {
                    // The slot holds the record: made the manifest before anything is written at its name.
                    StagingFolder::settleSlotRecord(staging, *syncs_, since, false);
                }
                StagingFolder::writeManifest(staging, encodeManifest(*manifest), *syncs_, since);
                StagingFolder::saveAbsenceAgain(*parent, temporaryName, *syncs_, since);
                syncParent();
            }
            const ItemOwnership::Outcome outcome = owner.removePayload(
                *manifest, *parent, temporaryName, staging, ItemOwnership::Place::visible);
            if (outcome == ItemOwnership::Outcome::removed) {
                syncParent();
            } else if (outcome == ItemOwnership::Outcome::unproven) {
                left = temporaryName;
                if (partial == PartialItem::removeOrKeepRecord) {
                    return left;
                }
            }
        }
    }
    if (!StagingFolder::empty(staging, owner, manifest)) {
        logger_.notice("Staging folder kept with items that are not the download's job=" +
                       jobID.uuidString() + " folder=" + name);
    } else {
        parent->removeEmptyFolder(name);
    }
    if (durably) {
        syncParent();
    }
    return left;
}

void StagingFolderCleanup::discard(const TransferJob& job, PartialItem partial, bool durably,
                                   Removal removal) const {
    DestinationAccess access(job.destination, resolver_, mounts_);
    remove(DownloadWorkArea::stagingFolder(job.id, access.url()), job.id, partial, durably, removal);
    access.stop();
}

bool StagingFolderCleanup::isLeftover(const URL& stagingFolder, const UUID& jobID) {
    try {
        const LocalFolder staging =
            LocalFolder::open(DownloadWorkArea::folderPath(stagingFolder.deletingLastPathComponent()))
                .openFolder(stagingFolder.lastPathComponent());
        if (!StagingFolder::holdsOnlyOwnItems(staging)) {
            return false;
        }
        const std::optional<struct stat> payload = staging.itemStatus(DownloadWorkArea::payloadName);
        if (!payload) {
            return true;
        }
        const std::optional<std::string> text = StagingFolder::readManifest(staging);
        if (!text) {
            // Made before the first save, the payload is still an empty file or folder.
            if (S_ISREG(payload->st_mode)) {
                return payload->st_size == 0;
            }
            return S_ISDIR(payload->st_mode) && staging.openFolder(DownloadWorkArea::payloadName).isEmpty();
        }
        const DownloadManifest manifest = decodeManifest(*text);
        if (manifest.jobID != jobID || manifest.entries.empty() || !manifest.entries.front().identity) {
            return false;
        }
        const std::optional<LocalIdentity> current =
            LocalIdentity::ofItem(staging.fd(), DownloadWorkArea::payloadName);
        return current && manifest.entries.front().identity->matches(*current);
    } catch (...) {
        return false;
    }
}

} // namespace quillmere
