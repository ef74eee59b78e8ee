/*
 * Asks the desktop's file manager over D-Bus to select items, with the desktop's URL opener as the
 * other route. The two methods try these routes in opposite order: showItems() ends with the
 * opener, openFolder() begins with it.
 */
#include "QuillmereUI/Toolkit/FileManagerReveal.h"

#include "QuillmereUI/Toolkit/Async.h"
#include "QuillmereUI/Toolkit/DBusCall.h"

#include <QDBusMessage>
#include <QDesktopServices>
#include <QUrl>

namespace quillmere {

namespace {

const QString service = QStringLiteral("org.freedesktop.FileManager1");
const QString path = QStringLiteral("/org/freedesktop/FileManager1");

QUrl folderOf(const QString& fileURL) {
    return QUrl(fileURL).adjusted(QUrl::RemoveFilename | QUrl::StripTrailingSlash);
}

} // namespace

FileManagerReveal::FileManagerReveal(QDBusConnection bus) : bus_(std::move(bus)) {}

FileManagerReveal::~FileManagerReveal() = default;

std::shared_ptr<FileManagerReveal> FileManagerReveal::desktop() {
    return std::make_shared<FileManagerReveal>(QDBusConnection::sessionBus());
}

QCoro::Task<bool> FileManagerReveal::showItems(QStringList fileURLs) {
    if (fileURLs.isEmpty()) {
        co_return false;
    }
    // The interface is named like the service, so `service` is passed twice.
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("ShowItems"));
    call << fileURLs << QString();
    const QDBusMessage reply = co_await callDBus(bus_, call);
    if (reply.type() == QDBusMessage::ReplyMessage) {
        co_return true;
    }
    QDesktopServices::openUrl(folderOf(fileURLs.front()));
    co_return false;
}

QCoro::Task<> FileManagerReveal::openFolder(QString folderURL) {
    if (QDesktopServices::openUrl(QUrl(folderURL))) {
        co_return;
    }
    // If this fails too, showItems() opens the parent folder.
    QStringList items{folderURL};
    co_await showItems(std::move(items));
}

void revealInFileManager(const std::filesystem::path& item) {
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(item.string()));
    // Arguments, not captures: the coroutine frame keeps its parameters until the reply, while
    // captures would end with the lambda object.
    TaskHandle::start(
        [](std::stop_token, std::shared_ptr<FileManagerReveal> fileManager,
           QStringList items) -> QCoro::Task<> { co_await fileManager->showItems(std::move(items)); },
        FileManagerReveal::desktop(), QStringList{url.toString()});
}

} // namespace quillmere
