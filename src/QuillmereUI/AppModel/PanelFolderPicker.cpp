#include "QuillmereUI/AppModel/PanelFolderPicker.h"

#include "QuillmereUI/Toolkit/FilePanels.h"

#include <QFile>
#include <QFileDialog>
#include <memory>

namespace quillmere {

QCoro::Task<std::optional<std::filesystem::path>> PanelFolderPicker::chosenFolder(QFileDialog* panel,
                                                                                  QWidget* window) {
    using Chosen = std::optional<std::filesystem::path>;
    const auto answer = std::make_shared<Continuation<Chosen>>();
    // The completion reads the choice before the panel is deleted; the awaiting coroutine resumes from the
    // event loop afterwards.
    presentPanel(panel, window, [panel, answer](int result) {
        const QStringList files = panel->selectedFiles();
        if (result != QDialog::Accepted || files.isEmpty()) {
            answer->resume(Chosen());
            return;
        }
        answer->resume(Chosen(std::filesystem::path(QFile::encodeName(files.front()).toStdString())));
    });
    co_return co_await *answer;
}

QCoro::Task<std::optional<std::filesystem::path>>
PanelFolderPicker::chooseDownloadFolder(std::vector<std::string> names, QWidget* window) {
    co_return co_await chosenFolder(downloadFolderPanel(names), window);
}

QCoro::Task<std::optional<std::filesystem::path>>
PanelFolderPicker::chooseLocateFolder(QWidget* window, LocateFolderPurpose purpose) {
    co_return co_await chosenFolder(locateFolderPanel(purpose), window);
}

} // namespace quillmere
