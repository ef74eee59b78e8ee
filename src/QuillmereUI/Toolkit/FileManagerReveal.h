#pragma once

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <memory>

namespace quillmere {

// Shows files and folders in the desktop's file manager: the one way the application reveals a download, a
// log export or a log folder. Talks to org.freedesktop.FileManager1, which the common file managers serve,
// and falls back to opening the folder where none answers. Reports nothing: a user who sees no window
// simply tries again. Main thread.
class FileManagerReveal {
public:
    explicit FileManagerReveal(QDBusConnection bus);
    virtual ~FileManagerReveal();
    FileManagerReveal(const FileManagerReveal&) = delete;
    FileManagerReveal& operator=(const FileManagerReveal&) = delete;

    // Over the session bus.
    static std::shared_ptr<FileManagerReveal> desktop();

    // Selects every item (file URLs) in one file manager call; true when a file manager took them. Otherwise
    // the folder of the first item opens instead (false). Nothing happens for an empty list.
    virtual QCoro::Task<bool> showItems(QStringList fileURLs);
    // Opens the folder (a file URL) as the desktop opens folders; when it cannot, shows the folder selected
    // in its parent.
    virtual QCoro::Task<> openFolder(QString folderURL);

private:
    QDBusConnection bus_;
};

// Shows one file or folder selected in the desktop's file manager and returns at once: for callers with a
// path in hand, such as the settings window's log export. Main thread.
void revealInFileManager(const std::filesystem::path& item);

} // namespace quillmere
