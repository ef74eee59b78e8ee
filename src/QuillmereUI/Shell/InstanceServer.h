#pragma once

#include "QuillmereLogging/AppLogger.h"

#include <QObject>
#include <QString>
#include <chrono>
#include <filesystem>
#include <memory>

class QLocalServer;
class QLocalSocket;

namespace quillmere {

// The running process's end of the one-process socket (see InstanceGuard): it takes one JSON line per
// connection from a later start of the application, answers "ok" and reports what the line asks, in the
// order the lines arrive. A line that is malformed, longer than InstanceMessage::sizeLimit, not finished
// within the idle limit, or sent by another user is dropped without an answer. Main thread.
class InstanceServer final : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds idleLimit{5000};

    // Removes what is left at `socketFile` and listens there, readable and writable by this user only.
    // Throws InstanceGuardError.
    static std::unique_ptr<InstanceServer> listen(const std::filesystem::path& socketFile,
                                                  QObject* parent = nullptr,
                                                  AppLogger logger = AppLogger("app"));
    ~InstanceServer() override;

    // Stops taking messages (the process is quitting): a later start then waits for the lock and runs.
    void close();
    bool isListening() const;

Q_SIGNALS:
    void activateRequested();
    // The address exactly as the other start received it. Never logged: it may carry a sign-in ticket.
    void urlReceived(const QString& url);

private:
    InstanceServer(QLocalServer* server, AppLogger logger, QObject* parent);
    void accept();
    void read(QLocalSocket* socket);
    void drop(QLocalSocket* socket, const char* reason);

    QLocalServer* server_;
    AppLogger logger_;
};

} // namespace quillmere
