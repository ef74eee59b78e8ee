#pragma once

#include "QuillmereCore/DiagnosticError.h"
#include "QuillmereCore/FileDescriptor.h"
#include "QuillmereUI/Shell/InstanceMessage.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

class QObject;

namespace quillmere {

class InstanceServer;

// Where the one running process of a user can be found and where it holds its lock.
struct InstanceLocations {
    static constexpr std::string_view socketName = "quillmere.socket";
    static constexpr std::string_view lockName = "Quillmere.lock";

    std::filesystem::path socketFile;
    std::filesystem::path lockFile;

    // The socket in $XDG_RUNTIME_DIR, else in a folder "quillmere-<uid>" (0700) of the temp folder, which is
    // refused unless it belongs to this user and no one else may enter it. The lock file lies in the user's
    // data folder, ApplicationDataDirectory::standardBaseDirectory() (made 0700 when missing), beside the
    // data folder rather than in it, since the data folder may be moved by the one-time migration. Throws
    // InstanceGuardError.
    static InstanceLocations standard();
};

// How long a start waits for the running process.
struct InstanceGuardLimits {
    // For the running process's answer to a message.
    std::chrono::milliseconds answer{2000};
    // For a process that holds the lock but does not listen yet (starting) or any more (quitting).
    std::chrono::milliseconds busy{5000};
    std::chrono::milliseconds retryInterval{100};
};

// Makes sure that one process per user runs the application: two processes would rewrite the same JSON
// files and sweep each other's staging folders. A start either becomes the running process, holding an
// exclusive lock on the lock file for its whole life, or hands its message to the process that runs and
// ends.
//
// claim() runs before anything reads the data folder, so the one-time migration of the folder never runs in
// two processes at once. It uses no Qt and blocks (at most the answer limit, or the busy limit while another
// process holds the lock without listening); the application calls it before its event loop exists.
class InstanceGuard {
public:
    // 1. When a process listens on the socket, hands it `message` and waits for its "ok": this start is then
    //    not primary. 2. Else takes the lock without waiting: this start is primary. 3. When the lock is held
    //    elsewhere, tries both again until the busy limit passes. Throws InstanceGuardError: busy past the
    //    limit, no answer, the message too long, the lock file or the socket unusable.
    static InstanceGuard claim(const InstanceLocations& locations, const InstanceMessage& message,
                               const InstanceGuardLimits& limits = {});

    InstanceGuard(InstanceGuard&&) noexcept = default;
    InstanceGuard& operator=(InstanceGuard&&) noexcept = default;

    // Whether this process holds the lock and runs the application.
    bool isPrimary() const { return lock_.valid(); }
    const InstanceLocations& locations() const { return locations_; }

    // Primary only, with the application object made: removes a socket left by a process that ended without
    // removing it (the lock proves that no process serves it) and listens there. Throws InstanceGuardError.
    std::unique_ptr<InstanceServer> listen(QObject* parent = nullptr) const;

private:
    InstanceGuard(InstanceLocations locations, FileDescriptor lock)
        : locations_(std::move(locations)), lock_(std::move(lock)) {}

    InstanceLocations locations_;
    FileDescriptor lock_;
};

class InstanceGuardError : public std::exception, public DiagnosticError {
public:
    enum class Case {
        // The socket's folder is not private to this user.
        unsafeFolder,
        // The lock file cannot be opened or locked (not because another process holds it).
        lockUnavailable,
        // Another process holds the lock and did not take the message within the busy limit.
        busy,
        // The running process took the connection but did not answer "ok" in time.
        unanswered,
        messageTooLong,
        // The socket cannot be connected to or listened on.
        socketUnusable,
    };

    InstanceGuardError(Case errorCase, std::filesystem::path path = {}, std::string detail = {});

    Case errorCase() const { return case_; }
    const char* what() const noexcept override { return message_.c_str(); }
    std::string diagnosticText() const override;

private:
    Case case_;
    std::filesystem::path path_;
    std::string detail_;
    std::string message_;
};

} // namespace quillmere
