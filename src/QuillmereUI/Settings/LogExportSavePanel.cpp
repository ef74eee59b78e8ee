#include "QuillmereUI/Settings/LoggingModel.h"

#include <QFileDialog>
#include <QStringList>

namespace quillmere {

// Shown as a sheet of its window when there is one (window-modal, never exec()), else on its own; the answer
// arrives once, from finished().
LoggingModel::SavePanel logExportSavePanel() {
    return [](const LoggingModel::SavePanelRequest& request, QWidget* window,
              std::function<void(std::optional<std::filesystem::path>)> done) {
        auto* dialog = new QFileDialog(window, request.title);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setNameFilter(QStringLiteral("ZIP archives (*.zip)"));
        dialog->setDefaultSuffix(QStringLiteral("zip"));
        dialog->selectFile(request.proposedName);
        QObject::connect(dialog, &QFileDialog::finished, dialog,
                         [dialog, done = std::move(done)](int result) {
                             const QStringList files = dialog->selectedFiles();
                             if (result != QDialog::Accepted || files.isEmpty()) {
                                 done(std::nullopt);
                                 return;
                             }
                             done(std::filesystem::path(files.front().toStdString()));
                         });
        if (window != nullptr) {
            dialog->open();
        } else {
            dialog->show();
        }
    };
}

} // namespace quillmere
