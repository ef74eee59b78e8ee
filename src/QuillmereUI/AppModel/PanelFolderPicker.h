#pragma once

#include "QuillmereUI/AppModel/FolderPicker.h"

#include <QString>
#include <functional>

class QFileDialog;

namespace quillmere {

// The download folder panels the application shows: the file dialogs of FilePanels.h, window-modal on the
// window that asked (free-standing without one). Main thread.
class PanelFolderPicker final : public FolderPicker {
public:
    QCoro::Task<std::optional<std::filesystem::path>>
    chooseDownloadFolder(std::vector<std::string> names, QWidget* window,
                         std::vector<std::filesystem::path> starts) override;
    QCoro::Task<std::optional<std::filesystem::path>>
    chooseLocateFolder(QWidget* window, LocateFolderPurpose purpose,
                       std::vector<std::filesystem::path> starts) override;

    // Shows `panel` and ends with its chosen folder, or nullopt when it was cancelled.
    static QCoro::Task<std::optional<std::filesystem::path>> chosenFolder(QFileDialog* panel,
                                                                          QWidget* window);

private:
    // The panel that `make` makes, opening at the first of `starts` that leads to a folder; nullopt, with no
    // panel shown, when the window closed while that was looked for.
    static QCoro::Task<std::optional<std::filesystem::path>>
    chosenFolder(std::function<QFileDialog*(const QString& start)> make, QWidget* window,
                 std::vector<std::filesystem::path> starts);
};

} // namespace quillmere
