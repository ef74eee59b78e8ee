#pragma once

#include <QString>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QFileDialog;
class QWidget;

namespace quillmere {

// Shows `panel` and calls `completion` once, on the main thread, with its result (QDialog::Accepted or
// QDialog::Rejected); read the choice from the panel inside the completion. With a window the panel is
// window-modal on it (open(), never exec()); without one it stands free (show()). The panel is deleted
// after the completion has run. Main thread.
void presentPanel(QFileDialog* panel, QWidget* window, std::function<void(int result)> completion);

// The application's open panels, configured but not shown; present them with presentPanel(). The panel
// that Qt draws itself carries the message in a row above its contents; a dialog of the desktop's portal
// shows the title and the button text only.

// The first of `candidates` that is an existing folder or lies below one, as that folder: a folder on a stick
// that was renamed or ejected gives the nearest folder above it that is still there. The root folder alone
// counts for none. Reads the file system, which may be a stalled network disk: call it off the main thread.
std::optional<std::filesystem::path>
nearestExistingFolder(const std::vector<std::filesystem::path>& candidates);

// The panels below open at `start`, or at the user's downloads folder when it is empty.

// "Download to Folder": one folder, new folders allowed, "Download Here". The message names the one item
// being downloaded, or counts them: "Choose where to save these 3 items."
QFileDialog* downloadFolderPanel(const std::vector<std::string>& names, const QString& start = {});
// What the user is asked for when pointing a download at another folder.
enum class LocateFolderPurpose {
    // The download's folder is gone: where its partial data went. "Locate Original Download Folder".
    original,
    // The folder is there but its disk refuses the download (its name, or writing): a folder on another
    // disk. "Choose Another Download Folder".
    anotherDisk,
};
// A folder, "Use Folder", with the title and message of the purpose.
QFileDialog* locateFolderPanel(LocateFolderPurpose purpose = LocateFolderPurpose::original,
                               const QString& start = {});
// "Choose SSH Private Key": one file, hidden files shown, opening in the user's real ~/.ssh.
QFileDialog* privateKeyPanel();

// The message a panel was made with; empty for none.
QString panelMessage(const QFileDialog* panel);

} // namespace quillmere
