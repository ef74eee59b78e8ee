/*
 * Listens on a local socket and turns each accepted connection into at most one signal. accept()
 * checks the peer's user, arms a time limit and hands the socket to read(), which gathers bytes
 * until the first newline, answers and then emits. Whatever goes wrong on the way ends in drop().
 * The unfinished line is kept as a property of its own socket, so connections do not mix.
 */
#include "QuillmereUI/Shell/InstanceServer.h"

#include "QuillmereUI/Shell/InstanceGuard.h"
#include "QuillmereUI/Shell/InstanceMessage.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QVariant>
#include <sys/socket.h>
#include <unistd.h>

namespace quillmere {

namespace {

// The socket is private by its folder and its mode; the peer's user is checked as well, since any process
// of another user that reached it could otherwise hand us an address.
bool isOwnUser(const QLocalSocket& socket) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    const auto descriptor = static_cast<int>(socket.socketDescriptor());
    // A failed query counts as another user, so a peer that cannot be identified is refused.
    return ::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
           credentials.uid == ::getuid();
}

} // namespace

std::unique_ptr<InstanceServer> InstanceServer::listen(const std::filesystem::path& socketFile,
                                                       QObject* parent, AppLogger logger) {
    auto* server = new QLocalServer();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    const QString path = QString::fromStdString(socketFile.string());
    // A socket file left behind would make listen() fail. The caller must hold the instance lock,
    // or this would take the socket from a process still serving it.
    QLocalServer::removeServer(path);
    if (!server->listen(path)) {
        // The text is copied before the server that holds it is deleted.
        const std::string detail = server->errorString().toStdString();
        delete server;
        throw InstanceGuardError(InstanceGuardError::Case::socketUnusable, socketFile, detail);
    }
    return std::unique_ptr<InstanceServer>(new InstanceServer(server, std::move(logger), parent));
}

InstanceServer::InstanceServer(QLocalServer* server, AppLogger logger, QObject* parent)
    : QObject(parent), server_(server), logger_(std::move(logger)) {
    server_->setParent(this);
    connect(server_, &QLocalServer::newConnection, this, &InstanceServer::accept);
}

InstanceServer::~InstanceServer() = default;

void InstanceServer::close() {
    // Only new connections stop; one already accepted can still deliver its line.
    server_->close();
}

bool InstanceServer::isListening() const {
    return server_->isListening();
}

void InstanceServer::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        if (!isOwnUser(*socket)) {
            drop(socket, "other user");
            continue;
        }
        socket->setReadBufferSize(static_cast<qint64>(InstanceMessage::sizeLimit) + 1);
        auto* idle = new QTimer(socket);
        idle->setSingleShot(true);
        connect(idle, &QTimer::timeout, socket, [this, socket] { drop(socket, "no line"); });
        // The timer is not restarted when bytes arrive, so the limit covers the whole line: a byte
        // sent after 4 s still leaves only 1 s.
        idle->start(idleLimit);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // Bytes that came before readyRead was connected would raise no further signal, so they
        // are read now.
        read(socket);
    }
}

void InstanceServer::read(QLocalSocket* socket) {
    // Read no further than one byte past the longest line, so a sender cannot make us buffer more.
    QByteArray buffered = socket->property("buffered").toByteArray();
    // With 60000 bytes gathered, this asks for at most 65536 - 60000 + 1 = 5537 more.
    buffered += socket->read(static_cast<qint64>(InstanceMessage::sizeLimit) - buffered.size() + 1);
    const qsizetype end = buffered.indexOf('\n');
    if (end < 0) {
        if (static_cast<std::size_t>(buffered.size()) >= InstanceMessage::sizeLimit) {
            drop(socket, "too long");
        } else {
            socket->setProperty("buffered", buffered);
        }
        return;
    }
    const std::optional<InstanceMessage> message =
        InstanceMessage::decode(std::string_view(buffered.constData(), static_cast<std::size_t>(end)));
    if (!message) {
        drop(socket, "malformed");
        return;
    }
    socket->setProperty("buffered", QVariant());
    disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
    if (auto* idle = socket->findChild<QTimer*>()) {
        idle->stop();
    }
    // The answer goes out before the signals, so the other start, which waits only a limited time,
    // is not held up by what the slots do.
    socket->write("ok\n");
    socket->flush();
    socket->disconnectFromServer();
    if (message->url) {
        logger_.info("Instance message received kind=url");
        Q_EMIT urlReceived(QString::fromStdString(*message->url));
    } else {
        logger_.info("Instance message received kind=activate");
        Q_EMIT activateRequested();
    }
}

void InstanceServer::drop(QLocalSocket* socket, const char* reason) {
    logger_.notice(std::string("Instance message dropped reason=") + reason);
    // Disconnecting first keeps signals raised by abort() from reaching this object again. The
    // socket is deleted later because this may run inside one of its own signals.
    disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    socket->deleteLater();
}

} // namespace quillmere
