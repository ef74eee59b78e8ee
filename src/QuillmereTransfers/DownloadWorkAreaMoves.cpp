#include "QuillmereCore/DurableFile.h"
#include "QuillmereTransfers/DownloadError.h"
#include "QuillmereTransfers/DownloadWorkArea.h"
#include "QuillmereTransfers/FolderSyncs.h"
#include "QuillmereTransfers/KeepBothPublisher.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>

namespace quillmere {

namespace {

constexpr mode_t placeholderMode = 0700;

} // namespace

int DownloadWorkArea::moveExclusively(const LocalFolder& sourceFolder, std::string_view sourceName,
                                      const std::string& targetName) {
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
    return S_ISDIR(status->st_mode) ? moveThroughPlaceholder(sourceFolder, sourceName, targetName)
                                    : moveThroughLink(sourceFolder, sourceName, targetName);
}

int DownloadWorkArea::moveThroughLink(const LocalFolder& sourceFolder, std::string_view sourceName,
                                      const std::string& targetName) {
    if (const int result = sourceFolder.link(sourceName, destination_, targetName); result != 0) {
        return result;
    }
    // The new name must outlast a crash before the old one goes: a power loss could otherwise keep the
    // removal and lose the link. A crash in between leaves two names of one file, and prepare() removes
    // the old one.
    syncDestination();
    notify(StagingStep::linkMade);
    try {
        sourceFolder.removeFile(sourceName);
    } catch (const std::system_error& error) {
        // The move did not happen: the new name goes again, as long as it still is the payload's.
        const FileDescriptor source = sourceFolder.openItem(sourceName);
        if (destination_.removeOtherName(targetName, source.get())) {
            syncDestination();
        }
        return error.code().value();
    }
    return 0;
}

int DownloadWorkArea::moveThroughPlaceholder(const LocalFolder& sourceFolder, std::string_view sourceName,
                                             const std::string& targetName) {
    // The placeholder claims the name. Its entry is not synced before its identity is recorded: a
    // placeholder that a power loss keeps is then always one the manifest names, and a record whose
    // placeholder was lost names nothing that the proof of identity would take for it.
    try {
        destination_.createFolder(targetName, placeholderMode);
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    const std::optional<LocalIdentity> identity = LocalIdentity::ofItem(destination_.fd(), targetName);
    if (!identity) {
        return ENOENT;
    }
    manifest_.placeholder = DownloadManifest::Placeholder{targetName, *identity};
    try {
        save();
    } catch (...) {
        removePlaceholder(manifest_, destination_, *syncs_, since_);
        manifest_.placeholder.reset();
        throw;
    }
    notify(StagingStep::placeholderMade);
    // A rename replaces only an empty folder: one that someone filled meanwhile is taken (ENOTEMPTY),
    // and stays as it is.
    const int result = sourceFolder.renameReplacingEmptyFolder(sourceName, destination_, targetName);
    if (result != 0) {
        removePlaceholder(manifest_, destination_, *syncs_, since_);
        manifest_.placeholder.reset();
        save();
        return result;
    }
    // The name is the payload's now; the record goes with the caller's next save.
    manifest_.placeholder.reset();
    return 0;
}

void DownloadWorkArea::removePlaceholder(const DownloadManifest& manifest, const LocalFolder& destination,
                                         FolderSyncs& syncs, const FolderSyncs::Mark& since) {
    if (!manifest.placeholder) {
        return;
    }
    const auto& [name, recorded] = *manifest.placeholder;
    KeepBothPublisher::validateFileName(name);
    std::optional<LocalIdentity> current;
    try {
        current = LocalIdentity::ofItem(destination.fd(), name);
    } catch (const DownloadError&) {
        return; // a symbolic link: not the placeholder
    }
    if (current && recorded.proves(*current) && destination.removeEmptyFolder(name)) {
        syncs.sync(destination, since);
    }
}

} // namespace quillmere
