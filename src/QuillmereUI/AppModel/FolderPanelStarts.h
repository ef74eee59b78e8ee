#pragma once

#include "QuillmereCore/UserDefaults.h"
#include "QuillmereUI/Toolkit/FilePanels.h"

#include <filesystem>
#include <memory>
#include <vector>

namespace quillmere {

struct TransferJob;

// Where the download folder panels open: where the user last chose a folder for the same purpose, so that
// a download to the same stick does not start by finding it again; the panel that locates a download's
// partial files first at the folder the download records. Each answer lists the folders to try in order; the
// panel opens at the first with an existing folder at or above it (nearestExistingFolder). Main thread.
class FolderPanelStarts {
public:
    explicit FolderPanelStarts(std::shared_ptr<UserDefaults> defaults);

    std::vector<std::filesystem::path> downloadStarts() const;
    std::vector<std::filesystem::path> locateStarts(const TransferJob& job,
                                                    LocateFolderPurpose purpose) const;

    // The user chose `folder` in the panel of that purpose.
    void rememberDownload(const std::filesystem::path& folder);
    void rememberLocate(LocateFolderPurpose purpose, const std::filesystem::path& folder);

    // The keys; each holds a folder's path as data, since a path need not be UTF-8.
    static constexpr const char* downloadKey = "Quillmere.downloadFolderPanelFolder";
    static constexpr const char* locateKey = "Quillmere.locateFolderPanelFolder";
    static constexpr const char* anotherDiskKey = "Quillmere.anotherDiskFolderPanelFolder";

private:
    std::vector<std::filesystem::path> remembered(const char* key) const;
    void remember(const char* key, const std::filesystem::path& folder);

    std::shared_ptr<UserDefaults> defaults_;
};

} // namespace quillmere
