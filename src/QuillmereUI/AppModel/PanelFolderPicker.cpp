/*
 * Shows a folder panel and gives the user's choice to the coroutine that asked. Each choose method
 * supplies a maker that lacks just the start folder. The private chosenFolder() looks for that
 * folder, makes the panel once the search has ended, and passes it to the public chosenFolder(),
 * which presents it and waits for the answer.
 */
#include "QuillmereUI/AppModel/PanelFolderPicker.h"

#include "QuillmereUI/Toolkit/FilePanels.h"

#include <QFile>
#include <QFileDialog>
#include <QPointer>
#include <memory>

namespace quillmere {

QCoro::Task<std::optional<std::filesystem::path>> PanelFolderPicker::chosenFolder(QFileDialog* panel,
                                                                                  QWidget* window) {
    using Chosen = std::optional<std::filesystem::path>;
    // Shared, because the completion and this coroutine both need it and neither is sure to
    // outlast the other.
    const auto answer = std::make_shared<Continuation<Chosen>>();
    // The completion reads the choice before the panel is deleted; the awaiting coroutine resumes from the
    // event loop afterwards.
    presentPanel(panel, window, [panel, answer](int result) {
        const QStringList files = panel->selectedFiles();
        // The dialog can still name a folder after a cancel, so the result has to be checked along
        // with the list.
        if (result != QDialog::Accepted || files.isEmpty()) {
            answer->resume(Chosen());
            return;
        }
        // encodeName() gives the file name's bytes as the file system uses them; the start folder
        // goes the other way through decodeName().
        answer->resume(Chosen(std::filesystem::path(QFile::encodeName(files.front()).toStdString())));
    });
    co_return co_await *answer;
}

QCoro::Task<std::optional<std::filesystem::path>>
PanelFolderPicker::chosenFolder(std::function<QFileDialog*(const QString& start)> make, QWidget* window,
                                std::vector<std::filesystem::path> starts) {
    QString start;
    if (!starts.empty()) {
        // The window may be closed during the search, and the raw pointer alone would not tell.
        const QPointer<QWidget> owner(window);
        // Off the main thread: the folder last chosen may be on a disk that no longer answers.
        const std::optional<std::filesystem::path> found =
            co_await onPool([&] { return nearestExistingFolder(starts); });
        // A null `window` asks for a free-standing panel, while a null `owner` may also mean that
        // the window has gone. Only a window that was given and then vanished ends the request
        // without a panel.
        if (window != nullptr && !owner) {
            co_return std::nullopt;
        }
        if (found) {
            start = QFile::decodeName(QByteArray::fromStdString(found->native()));
        }
    }
    co_return co_await chosenFolder(make(start), window);
}

QCoro::Task<std::optional<std::filesystem::path>>
PanelFolderPicker::chooseDownloadFolder(std::vector<std::string> names, QWidget* window,
                                        std::vector<std::filesystem::path> starts) {
    // The maker owns the names, since it is called only after the search for the start folder.
    std::function<QFileDialog*(const QString&)> make = [names = std::move(names)](const QString& start) {
        return downloadFolderPanel(names, start);
    };
    co_return co_await chosenFolder(std::move(make), window, std::move(starts));
}

QCoro::Task<std::optional<std::filesystem::path>>
PanelFolderPicker::chooseLocateFolder(QWidget* window, LocateFolderPurpose purpose,
                                      std::vector<std::filesystem::path> starts) {
    std::function<QFileDialog*(const QString&)> make = [purpose](const QString& start) {
        return locateFolderPanel(purpose, start);
    };
    co_return co_await chosenFolder(std::move(make), window, std::move(starts));
}

} // namespace quillmere
