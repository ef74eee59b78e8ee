/*
 * Keeps one remembered folder for each panel purpose in the user defaults and turns it into the
 * folders a panel tries. The public methods choose a key and leave the work to remembered() and
 * remember(), which keep one rule on both sides: a folder is stored, and read back, as an absolute
 * path or not at all. Nothing here checks that a folder still exists.
 */
#include "QuillmereUI/AppModel/FolderPanelStarts.h"

#include "QuillmereTransfers/Job/TransferJob.h"

namespace quillmere {

FolderPanelStarts::FolderPanelStarts(std::shared_ptr<UserDefaults> defaults)
    : defaults_(std::move(defaults)) {}

std::vector<std::filesystem::path> FolderPanelStarts::remembered(const char* key) const {
    if (!defaults_) {
        return {};
    }
    const std::optional<Bytes> folder = defaults_->dataValue(key);
    if (!folder || folder->empty()) {
        return {};
    }
    const std::filesystem::path path(stringOf(*folder));
    // A relative path would depend on the process's working directory, so a stored one counts as
    // nothing remembered.
    if (!path.is_absolute()) {
        return {};
    }
    return {path};
}

void FolderPanelStarts::remember(const char* key, const std::filesystem::path& folder) {
    if (defaults_ && folder.is_absolute()) {
        // native() hands over the path's own bytes, so a name that is not valid UTF-8 survives the
        // round trip.
        defaults_->set(key, bytesOf(folder.native()));
    }
}

std::vector<std::filesystem::path> FolderPanelStarts::downloadStarts() const {
    return remembered(downloadKey);
}

std::vector<std::filesystem::path> FolderPanelStarts::locateStarts(const TransferJob& job,
                                                                   LocateFolderPurpose purpose) const {
    if (purpose == LocateFolderPurpose::anotherDisk) {
        // The recorded folder's disk refuses the download: another folder, as last chosen for that.
        return remembered(anotherDiskKey);
    }
    std::vector<std::filesystem::path> starts;
    // The recorded folder goes first: with /media/a recorded and /home/b remembered the answer is
    // /media/a, /home/b. A destination without a file system path leaves just the remembered one.
    if (const std::optional<std::string> recorded = job.destination.directory.fileSystemPath()) {
        starts.emplace_back(*recorded);
    }
    for (std::filesystem::path& folder : remembered(locateKey)) {
        starts.push_back(std::move(folder));
    }
    return starts;
}

void FolderPanelStarts::rememberDownload(const std::filesystem::path& folder) {
    remember(downloadKey, folder);
}

void FolderPanelStarts::rememberLocate(LocateFolderPurpose purpose, const std::filesystem::path& folder) {
    remember(purpose == LocateFolderPurpose::anotherDisk ? anotherDiskKey : locateKey, folder);
}

} // namespace quillmere
