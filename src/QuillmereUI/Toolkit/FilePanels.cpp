/*
 * Builds file dialogs and shows them without blocking, handing the result to a callback. The
 * builders return a dialog that is not yet shown and has no parent; presentPanel() attaches it to
 * a window, opens it and deletes it after it finishes. The message travels as a property of the
 * dialog, because the layout that can display it may exist when the dialog is made or only once it
 * is shown.
 */
#include "QuillmereUI/Toolkit/FilePanels.h"

#include "QuillmereUI/Toolkit/VisibleServerText.h"

#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QStandardPaths>
#include <algorithm>
#include <memory>
#include <pwd.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quillmere {

namespace {

constexpr const char* messageProperty = "quillmerePanelMessage";
constexpr const char* messageLabelName = "panel-message";

// Qt's own file dialog has no message line: one row above its contents gets the message. A dialog of the
// desktop's portal has no Qt layout and shows none.
void showMessageRow(QFileDialog* panel) {
    const QString message = panelMessage(panel);
    auto* grid = qobject_cast<QGridLayout*>(panel->layout());
    // This runs when a panel is made and again when it is shown; finding the label by name stops a
    // second row.
    if (message.isEmpty() || grid == nullptr || panel->findChild<QLabel*>(QLatin1String(messageLabelName))) {
        return;
    }
    struct Placed {
        QLayoutItem* item;
        int row;
        int column;
        int rowSpan;
        int columnSpan;
    };
    std::vector<Placed> placed;
    // Counting down keeps the remaining indices valid as items leave. The position is read first,
    // since takeAt() makes the grid forget it. Until addItem() below, no layout owns the items, so
    // nothing may return in between.
    for (int index = grid->count() - 1; index >= 0; --index) {
        Placed item{};
        grid->getItemPosition(index, &item.row, &item.column, &item.rowSpan, &item.columnSpan);
        item.item = grid->takeAt(index);
        placed.push_back(item);
    }
    const int columns = std::max(1, grid->columnCount());
    auto* label = new QLabel(message, panel);
    label->setObjectName(QLatin1String(messageLabelName));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    grid->addWidget(label, 0, 0, 1, columns);
    // An item at row 2, column 1 goes back at row 3, column 1 with its spans unchanged, which
    // leaves row 0 to the message.
    for (const auto& item : placed) {
        grid->addItem(item.item, item.row + 1, item.column, item.rowSpan, item.columnSpan);
    }
}

QFileDialog* makePanel(const QString& title, const QString& message, const QString& prompt) {
    auto* panel = new QFileDialog;
    panel->setWindowTitle(title);
    panel->setLabelText(QFileDialog::Accept, prompt);
    // Set before showMessageRow(), which reads the text from this property.
    panel->setProperty(messageProperty, message);
    showMessageRow(panel);
    return panel;
}

QString folderPanelStart(const QString& start) {
    if (!start.isEmpty()) {
        return start;
    }
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // The system may name a download folder that does not exist, hence the check before the home
    // folder is used.
    return !downloads.isEmpty() && QDir(downloads).exists() ? downloads : QDir::homePath();
}

// The real home folder from the user database, not $HOME, which a sandbox or a sudo may have moved.
QString realHomeFolder() {
    // The entry lies in storage that a later lookup may overwrite, so the path is copied out at
    // once. A user without an entry gives null.
    const passwd* user = ::getpwuid(::getuid());
    if (user != nullptr && user->pw_dir != nullptr && user->pw_dir[0] != '\0') {
        return QString::fromLocal8Bit(user->pw_dir);
    }
    return QDir::homePath();
}

} // namespace

// Climbs from each candidate to its nearest existing ancestor before trying the next one. For
// /mnt/a/b and then /home/u, with only /mnt present on the first path, the result is /mnt even if
// /home/u exists. The root never counts as a find, and relative or empty paths are skipped.
std::optional<std::filesystem::path>
nearestExistingFolder(const std::vector<std::filesystem::path>& candidates) {
    for (const std::filesystem::path& candidate : candidates) {
        for (std::filesystem::path folder = candidate.lexically_normal();
             folder.is_absolute() && folder != folder.root_path(); folder = folder.parent_path()) {
            // With an error code, a folder that cannot be examined counts as absent and the climb
            // goes on, instead of an exception ending it.
            std::error_code error;
            if (std::filesystem::is_directory(folder, error)) {
                return folder;
            }
        }
    }
    return std::nullopt;
}

QString panelMessage(const QFileDialog* panel) {
    return panel->property(messageProperty).toString();
}

// Takes over the panel: it deletes itself after finishing, so a caller must not use it once the
// completion has run.
void presentPanel(QFileDialog* panel, QWidget* window, std::function<void(int result)> completion) {
    auto pending = std::make_shared<std::function<void(int)>>(std::move(completion));
    QObject::connect(panel, &QDialog::finished, panel, [panel, pending](int result) {
        // Emptied before it is called, so the completion runs at most once even if the signal
        // comes again; an empty completion is skipped.
        if (auto run = std::exchange(*pending, nullptr)) {
            run(result);
        }
        // The panel is still emitting its signal here, so it cannot be deleted on the spot.
        panel->deleteLater();
    });
    if (window != nullptr) {
        // setParent() replaces the window flags; without Qt::Dialog the panel could become a plain
        // child inside the window.
        panel->setParent(window, panel->windowFlags() | Qt::Dialog);
        panel->setWindowModality(Qt::WindowModal);
        panel->open();
    } else {
        panel->setWindowModality(Qt::NonModal);
        panel->show();
    }
    // The widgets of Qt's own dialog may first exist now, when no portal took the dialog.
    showMessageRow(panel);
}

// A single name is quoted in the message and any other number is counted, so three names read
// "these 3 items." and front() is never reached on an empty list.
QFileDialog* downloadFolderPanel(const std::vector<std::string>& names, const QString& start) {
    const QString message = names.size() == 1 ? QStringLiteral("Choose where to save ") +
                                                    visibleServerText(names.front()) + QStringLiteral(".")
                                              : QString::asprintf("Choose where to save these %lld items.",
                                                                  static_cast<long long>(names.size()));
    QFileDialog* panel =
        makePanel(QStringLiteral("Download to Folder"), message, QStringLiteral("Download Here"));
    panel->setFileMode(QFileDialog::Directory);
    panel->setOption(QFileDialog::ShowDirsOnly, true);
    // Lets the user create a folder from within the dialog.
    panel->setOption(QFileDialog::ReadOnly, false);
    panel->setDirectory(folderPanelStart(start));
    return panel;
}

// The purpose changes only the texts; the mode and the start folder are chosen alike.
QFileDialog* locateFolderPanel(LocateFolderPurpose purpose, const QString& start) {
    QFileDialog* panel =
        purpose == LocateFolderPurpose::original
            ? makePanel(
                  QStringLiteral("Locate Original Download Folder"),
                  QStringLiteral("Choose the original folder containing this download\u2019s partial files."),
                  QStringLiteral("Use Folder"))
            : makePanel(QStringLiteral("Choose Another Download Folder"),
                        QStringLiteral("The disk or folder this download goes to refuses it. Choose a folder "
                                       "on another disk to download it to."),
                        QStringLiteral("Use Folder"));
    panel->setFileMode(QFileDialog::Directory);
    panel->setOption(QFileDialog::ShowDirsOnly, true);
    panel->setDirectory(folderPanelStart(start));
    return panel;
}

QFileDialog* privateKeyPanel() {
    QFileDialog* panel = makePanel(QStringLiteral("Choose SSH Private Key"),
                                   QStringLiteral("Choose an OpenSSH Ed25519 or PEM ECDSA private key."),
                                   QStringLiteral("Use Key"));
    panel->setFileMode(QFileDialog::ExistingFile);
    // Added to the existing filter, so ordinary entries stay listed beside names that begin with a
    // dot.
    panel->setFilter(panel->filter() | QDir::Hidden);
    // The folder need not exist; the dialog then opens where Qt falls back to.
    panel->setDirectory(realHomeFolder() + QStringLiteral("/.ssh"));
    return panel;
}

} // namespace quillmere
