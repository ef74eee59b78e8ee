#include "QuillmereTransfers/Disk/DestinationPublicationError.h"
#include "QuillmereTransfers/Disk/KeepBothPublisher.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadWorkArea.h"
#include "QuillmereTransfers/Disk/WorkArea/StagingFolder.h"
#include "QuillmereTransfers/Job/DownloadError.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <system_error>

namespace quillmere {

namespace {

constexpr mode_t placeholderFolderMode = 0700;
constexpr mode_t placeholderFileMode = 0600;
constexpr mode_t folderMode = 0755; // a placeholder to be filled becomes the published folder

// The item `name` opened to examine it, never to write: a file or a folder, nothing else.
FileDescriptor openToExamine(const LocalFolder& folder, std::string_view name) {
    FileDescriptor item(::openat(folder.fd(), std::string(name).c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (!item || ::fstat(item.get(), &status) != 0 || !(S_ISREG(status.st_mode) || S_ISDIR(status.st_mode))) {
        throw DownloadError::stagingChanged();
    }
    return item;
}

// Whether the placeholder open as `held` still holds `name`, as empty as it was made.
bool isUntouchedPlaceholder(const LocalFolder& folder, const std::string& name, int held, bool isFolder) {
    if (!folder.leadsTo(name, held)) {
        return false;
    }
    if (isFolder) {
        return true; // a rename replaces only an empty folder
    }
    struct stat status {};
    return ::fstat(held, &status) == 0 && status.st_size == 0;
}

} // namespace

int DownloadWorkArea::moveExclusively(const LocalFolder& sourceFolder, std::string_view sourceName,
                                      const std::string& targetName, bool byParts) {
    lastMoveByParts_ = false;
    if (byParts) {
        return moveThroughPlaceholder(sourceFolder, sourceName, targetName, true, true);
    }
    if (renames_ == ExclusiveRenames::whereSupported) {
        const int result = sourceFolder.renameExclusively(sourceName, destination_, targetName);
        if (!LocalFolder::refusesExclusiveRename(result)) {
            return result;
        }
    }
    const std::optional<struct stat> status = sourceFolder.itemStatus(sourceName);
    if (!status) {
        return ENOENT;
    }
    const bool isFolder = S_ISDIR(status->st_mode);
    if (!isFolder && linksKeepIdentity()) {
        return moveThroughLink(sourceFolder, sourceName, targetName);
    }
    return moveThroughPlaceholder(sourceFolder, sourceName, targetName, isFolder);
}

bool DownloadWorkArea::linksKeepIdentity() {
    if (renames_ == ExclusiveRenames::refusedWithoutLinks) {
        return false;
    }
    if (linksKeepIdentity_) {
        return *linksKeepIdentity_;
    }
    // Asked where nothing but this code puts items, with an empty file of its own under a probe's name:
    // exFAT and FAT refuse links, and sshfs gives a new name an inode number of its own, which would make
    // the moved payload look like someone else's item. What a crash leaves of it is empty, and goes at the
    // next start (StagingFolder::removeProbes).
    const std::string probe(StagingFolder::probeName);
    const std::string link(StagingFolder::probeLinkName);
    const FileDescriptor held = stagingFolder_->createFile(probe, O_RDONLY, placeholderFileMode);
    const int result = stagingFolder_->link(probe, *stagingFolder_, link);
    if (result != 0) {
        stagingFolder_->removeFile(probe);
        if (!LocalFolder::refusesLinks(result)) {
            return true; // the link of the move itself reports what went wrong
        }
        linksKeepIdentity_ = false;
        return false;
    }
    notify(StagingStep::probeItemsMade);
    const bool same = stagingFolder_->leadsTo(link, held.get());
    stagingFolder_->removeFile(link);
    stagingFolder_->removeFile(probe);
    linksKeepIdentity_ = same;
    return same;
}

int DownloadWorkArea::moveThroughLink(const LocalFolder& sourceFolder, std::string_view sourceName,
                                      const std::string& targetName) {
    const FileDescriptor held = sourceFolder.openItem(sourceName);
    if (const int result = sourceFolder.link(sourceName, destination_, targetName); result != 0) {
        if (LocalFolder::refusesLinks(result)) {
            linksKeepIdentity_ = false;
            return moveThroughPlaceholder(sourceFolder, sourceName, targetName, false);
        }
        return result;
    }
    if (!destination_.leadsTo(targetName, held.get())) {
        throw DownloadError::stagingChanged();
    }
    // The new name must outlast a crash before the old one goes: a power loss could otherwise keep the
    // removal and lose the link. A crash in between leaves two names of one file, and prepare() removes
    // the old one.
    syncDestination();
    notify(StagingStep::linkMade);
    try {
        const ItemOwnership::Outcome outcome = owner_.removeSecondName(
            sourceFolder, sourceName, *stagingFolder_, held.get(), destination_, targetName);
        // An old name that leads elsewhere by now is not the payload's: the payload is at the new one.
        if (outcome != ItemOwnership::Outcome::removed && !destination_.leadsTo(targetName, held.get())) {
            throw DownloadError::stagingChanged();
        }
    } catch (const std::system_error& error) {
        // The move did not happen: the new name goes again, as long as it still is another of the payload's.
        if (owner_.removeSecondName(destination_, targetName, *stagingFolder_, held.get(), sourceFolder,
                                    sourceName) == ItemOwnership::Outcome::removed) {
            syncDestination();
        }
        return error.code().value();
    }
    return 0;
}

int DownloadWorkArea::moveThroughPlaceholder(const LocalFolder& sourceFolder, std::string_view sourceName,
                                             const std::string& targetName, bool isFolder, bool byParts) {
    const auto forgetPlaceholder = [this] {
        StagingFolder::removePlaceholder(manifest_, destination_, *stagingFolder_, owner_, false,
                                         [this] { syncDestination(); });
        manifest_.placeholder.reset();
        save();
    };
    // Announced before it is made: what a crash leaves at the name, empty, is then known to be this code's.
    // Its entry is not synced before the move: a placeholder that a power loss keeps is always one the
    // manifest announces.
    const bool fill = isFolder && (byParts || !foldersKeepContentsWhenRenamed());
    manifest_.placeholder = DownloadManifest::Placeholder{targetName};
    save();
    FileDescriptor held;
    try {
        if (isFolder) {
            destination_.createFolder(targetName, fill ? folderMode : placeholderFolderMode);
            held = destination_.openItem(targetName);
        } else {
            held = destination_.createFile(targetName, O_RDONLY, placeholderFileMode);
        }
    } catch (const std::system_error& error) {
        manifest_.placeholder.reset();
        save();
        return error.code().value();
    }
    notify(StagingStep::placeholderMade);
    // The rename replaces the placeholder alone: a name that someone took or filled meanwhile stays theirs.
    // What remains is the instant between this look and the rename.
    if (!isUntouchedPlaceholder(destination_, targetName, held.get(), isFolder)) {
        manifest_.placeholder.reset();
        save();
        return EEXIST;
    }
    if (fill) {
        // Recorded with the fill's start: after a crash, a folder at the name is filled on only where it is
        // the one made here, as far as anything shows.
        manifest_.placeholder->filling = true;
        manifest_.placeholder->identity = owner_.identityOf(held.get());
        save();
        // Entries to fetch again keep the placeholder announced: the payload lives there until they are.
        if (fillPlaceholder(sourceFolder, sourceName, targetName) == 0) {
            manifest_.placeholder.reset();
        }
        lastMoveByParts_ = true;
        return 0;
    }
    int result = sourceFolder.renameOver(sourceName, destination_, targetName);
    if (result == EPERM && isFolder && destination_.removeEmptyFolder(targetName)) {
        // FAT through FUSE renames no folder over another, not even an empty one: the placeholder makes
        // way, and the folder takes the free name, where a rename can replace nothing there.
        result = sourceFolder.renameWhereFree(sourceName, destination_, targetName);
    }
    if (result != 0) {
        forgetPlaceholder();
        return result;
    }
    // The name is the payload's now; the announcement goes with the caller's next save.
    manifest_.placeholder.reset();
    return 0;
}

bool DownloadWorkArea::isOwnPayload(const LocalFolder& folder, std::string_view name) const {
    const FileDescriptor held = openToExamine(folder, name);
    return isOwnItem(0, owner_.identityOf(held.get()), held.get());
}

bool DownloadWorkArea::foldersKeepContentsWhenRenamed() {
    if (foldersKeepContents_) {
        return *foldersKeepContents_;
    }
    // Asked where nothing but this code puts items, under a probe's names; the file holds no data, so that a
    // file system that loses it loses no space with it, and what a crash leaves is empty and goes at the
    // next start (StagingFolder::removeProbes).
    const std::string before(StagingFolder::probeFolderName);
    const std::string after(StagingFolder::probeRenamedFolderName);
    stagingFolder_->createFolder(before, placeholderFolderMode);
    stagingFolder_->openFolder(before).createFile(StagingFolder::probeName, O_RDONLY, placeholderFileMode);
    notify(StagingStep::probeItemsMade);
    if (const int result = stagingFolder_->renameOver(before, *stagingFolder_, after); result != 0) {
        throw std::system_error(result, std::generic_category(), "rename folder");
    }
    notify(StagingStep::probeItemsMade);
    // Read from the folder itself: the kernel's cache of names still has the file where the folder lost it.
    const LocalFolder renamed = stagingFolder_->openFolder(after);
    const std::vector<std::string> kept = renamed.names();
    foldersKeepContents_ = std::find(kept.begin(), kept.end(), StagingFolder::probeName) != kept.end();
    renamed.removeFile(StagingFolder::probeName);
    stagingFolder_->removeEmptyFolder(after);
    return *foldersKeepContents_;
}

std::optional<URL> DownloadWorkArea::publish(std::string_view preferredName) {
    // Nothing is published but what is proven: kept bytes still read are awaited.
    const KeptBytesCheck::Settled settled(owner_.keptBytesCheck());
    if (manifest_.publishedDestination) {
        return *manifest_.publishedDestination;
    }
    const bool allComplete = std::all_of(manifest_.entries.begin(), manifest_.entries.end(),
                                         [](const DownloadManifest::Entry& entry) { return entry.complete; });
    if (!allComplete) {
        throw DownloadError::incompleteFile();
    }
    if (isFilling()) {
        // The parts move where the job's folder is, or not at all (as below).
        if (!reachesItsFolders()) {
            throw DownloadError::invalidDestination();
        }
        return finishPublicationByParts();
    }
    KeepBothPublisher::validateFileName(preferredName);
    const auto [sourceFolder, sourceName] = payloadLocation();
    const bool sourceInDestination = sourceFolder == &destination_;
    // Whatever else is in a folder payload (a file someone saved there, or put in place of one of the
    // download's) stays out of the published folder. A folder that nothing proves the download's own (a
    // file saved in it changed what it showed, on a disk whose numbers prove nothing) moves by parts too:
    // only the download's proven files enter the published folder, and the folder stays with the rest.
    const bool isFolder = manifest_.entries.front().kind == RemoteEntryKind::directory;
    const bool byParts = isFolder && (!holdsOnlyOwnItems(*sourceFolder, sourceName) ||
                                      !isOwnPayload(*sourceFolder, sourceName));

    // Found at its final name after a remount that numbered it anew, the file is known by its seal alone.
    // An identity that tells reused numbers apart never yields to another number, so there the seal would
    // only cost the save of the plan that carries it.
    const std::optional<LocalIdentity>& payloadIdentity = manifest_.entries.front().identity;
    if (!isFolder && !manifest_.payloadSeal && !(payloadIdentity && payloadIdentity->distinguishesReuse())) {
        // Read through an open of its own: the writer let the file go, and a disk may answer its last
        // descriptor with stale data.
        const FileDescriptor payload = openToExamine(*sourceFolder, sourceName);
        manifest_.payloadSeal = ItemSeal::of(payload.get(), true);
    }
    for (std::uint64_t n = 1;; ++n) {
        const std::string candidate = KeepBothPublisher::candidateName(preferredName, n);
        // A name of a staging folder (a server's folder may carry one) would later be taken for one and
        // swept away: it counts as taken.
        if (stagingJobID(candidate)) {
            if (n >= KeepBothPublisher::maximumVariant) {
                throw DestinationPublicationError(DestinationPublicationError::Case::suffixExhausted);
            }
            continue;
        }
        if (sourceInDestination && candidate == sourceName) {
            throw DestinationPublicationError(DestinationPublicationError::Case::invalidLocation);
        }
        const URL target = destinationURL_.appendingPathComponent(candidate);
        manifest_.plannedDestination = target;
        save(); // nothing to write when the last checkpoint saved this plan already
        notify(StagingStep::publicationPlanned);
        // The payload moves by its name: the name must still lead to it, not to an item put there since.
        // Held open, it is the very item that must arrive at the new name; anything else that moved in the
        // meantime goes back.
        const FileDescriptor held = openToExamine(*sourceFolder, sourceName);
        if (!byParts && !isOwnItem(0, owner_.identityOf(held.get()), held.get())) {
            throw DownloadError::stagingChanged();
        }
        // Published where the job's folder is, or not at all: moved into a folder renamed or unmounted under
        // the download, it would lie where the user no longer finds it, reported complete at a path where
        // nothing is.
        if (!reachesItsFolders()) {
            throw DownloadError::invalidDestination();
        }
        const int result = moveExclusively(*sourceFolder, sourceName, candidate, byParts);
        if (result == 0) {
            if (!lastMoveByParts_ && !destination_.leadsTo(candidate, held.get())) {
                owner_.moveBack(destination_, candidate, *sourceFolder, sourceName);
                throw DownloadError::stagingChanged();
            }
            if (isFilling()) {
                save();
                return std::nullopt;
            }
            return recordPublication(target, *sourceFolder, PlanSaved::yes);
        }
        if (destination_.refusesName(result, *sourceFolder, sourceName)) {
            // The complete payload stays under its temporary name, for the user to rename.
            throw DestinationPublicationError::nameRefused(std::string(preferredName), result);
        }
        if (result != EEXIST && result != ENOTEMPTY) {
            throw DestinationPublicationError::posix(result);
        }
        if (n >= KeepBothPublisher::maximumVariant) {
            throw DestinationPublicationError(DestinationPublicationError::Case::suffixExhausted);
        }
    }
}

URL DownloadWorkArea::recordPublication(const URL& target, const LocalFolder& sourceFolder, PlanSaved plan) {
    syncDestination();
    if (&sourceFolder != &destination_) {
        syncs_->sync(sourceFolder, since_);
    }
    notify(StagingStep::publicationMoved);
    // From here on nothing of the payload is ever removed, and a completion that fails to be committed, or
    // that a crash cuts off, finds the same result at the next attempt. Where the manifest on disk is the
    // plan saved before the move, naming the target, and nothing else changed since (no placeholder it
    // still announces), it tells that already: the next preparation adopts the payload it finds there
    // (adoptPublished), and the temporary name that a removal would look at is free. Saving the publication
    // as well would cost one more write and two syncs for every download, to tell nothing new.
    const bool onDisk = plan == PlanSaved::yes && manifest_.plannedDestination == target &&
                        encodeManifest(manifest_) == savedText_;
    manifest_.publishedDestination = target;
    if (!onDisk) {
        save();
    }
    notify(StagingStep::published);
    return target;
}

} // namespace quillmere
