#pragma once

#include "QuillmereUI/Toolkit/Async.h"
#include "QuillmereUI/Toolkit/FilePanels.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace quillmere {

// The folder panels of the downloads: where to put chosen remote items, and where a moved download's
// partial files are now. Main thread. `window` is the window the panel belongs to (window-modal), or null
// for a free-standing panel. `starts`: where the panel opens, the first with an existing folder at or above
// it (nearestExistingFolder); with none, at the user's downloads folder. Each ends with the chosen folder,
// or nullopt when the user cancelled.
class FolderPicker {
public:
    virtual ~FolderPicker() = default;

    // `names`: the names of the items to download, for the panel's text.
    virtual QCoro::Task<std::optional<std::filesystem::path>>
    chooseDownloadFolder(std::vector<std::string> names, QWidget* window,
                         std::vector<std::filesystem::path> starts) = 0;
    virtual QCoro::Task<std::optional<std::filesystem::path>>
    chooseLocateFolder(QWidget* window, LocateFolderPurpose purpose,
                       std::vector<std::filesystem::path> starts) = 0;
};

} // namespace quillmere
