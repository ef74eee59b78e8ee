#include "QuillmereUI/Settings/LoggingModel.h"

#include <QFileDialog>
#include <QStringList>
#include <memory>

namespace quillmere {

// Shown as a sheet of its window when there is one (window-modal, never exec()), else on its own; the answer
// arrives once, from finished(), or as a cancellation when the dialog goes without finishing (its window
// closed and took it along): the export must not wait for an answer that never comes.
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
        using Answer = std::function<void(std::optional<std::filesystem::path>)>;
        const auto answer = std::make_shared<Answer>(std::move(done));
        const auto reply = [answer](std::optional<std::filesystem::path> file) {
            if (const Answer once = std::exchange(*answer, nullptr)) {
                once(std::move(file));
            }
        };
        QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, reply](int result) {
            const QStringList files = dialog->selectedFiles();
            if (result != QDialog::Accepted || files.isEmpty()) {
                reply(std::nullopt);
                return;
            }
            reply(std::filesystem::path(files.front().toStdString()));
        });
        QObject::connect(dialog, &QObject::destroyed, [reply] { reply(std::nullopt); });
        if (window != nullptr) {
            dialog->open();
        } else {
            dialog->show();
        }
    };
}

} // namespace quillmere
