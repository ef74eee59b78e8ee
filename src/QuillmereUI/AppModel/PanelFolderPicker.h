#pragma once

#include "QuillmereUI/AppModel/FolderPicker.h"

class QFileDialog;

namespace quillmere {

// The download folder panels the application shows: the file dialogs of FilePanels.h, window-modal on the
// window that asked (free-standing without one). Main thread.
class PanelFolderPicker final : public FolderPicker {
public:
    QCoro::Task<std::optional<std::filesystem::path>> chooseDownloadFolder(std::vector<std::string> names,
                                                                           QWidget* window) override;
    QCoro::Task<std::optional<std::filesystem::path>>
    chooseLocateFolder(QWidget* window, LocateFolderPurpose purpose) override;

    // Shows `panel` and ends with its chosen folder, or nullopt when it was cancelled.
    static QCoro::Task<std::optional<std::filesystem::path>> chosenFolder(QFileDialog* panel,
                                                                          QWidget* window);
};

} // namespace quillmere
