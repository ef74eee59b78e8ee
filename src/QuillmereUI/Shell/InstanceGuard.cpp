/*
 * Decides whether this process becomes the one running instance or passes its message to the one
 * that is. claim() first offers the message to the socket; if nobody listens there, it tries the
 * lock file, and repeats both until one succeeds or time runs out. The lock settles who is
 * primary, while the socket only carries messages, so a socket file left behind does no harm to
 * the decision. The process holding the lock then calls listen() to serve later ones. Failures
 * leave as InstanceGuardError, with a text for the user and a shorter diagnostic one.
 */
#include "QuillmereUI/Shell/InstanceGuard.h"

#include "QuillmereLogging/ApplicationDataDirectory.h"
#include "QuillmereLogging/PrivateDirectory.h"
#include "QuillmereUI/Shell/InstanceServer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace quillmere {

namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// A folder of our own in a shared temp folder: made 0700 if missing, and used only when it is a real folder
// (not a link) that belongs to us and lets no one else in, since whoever controls it controls the socket.
std::filesystem::path privateTempFolder() {
    const char* temp = std::getenv("TMPDIR");
    // A relative TMPDIR is passed over like a missing one, since it would name a different folder
    // for each working directory.
    const std::filesystem::path base = temp != nullptr && temp[0] == '/' ? temp : "/tmp";
    const std::filesystem::path folder = base / ("quillmere-" + std::to_string(::getuid()));
    // An existing folder is no failure here; the checks below decide whether it can be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw InstanceGuardError(InstanceGuardError::Case::unsafeFolder, folder, errnoText(errno));
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        throw InstanceGuardError(InstanceGuardError::Case::unsafeFolder, folder, errnoText(errno));
    }
    // lstat() does not follow a link, so a link fails the directory test. The mask 077 covers
    // group and others: mode 0700 leaves 0 and passes, 0750 leaves 050 and is refused.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        throw InstanceGuardError(InstanceGuardError::Case::unsafeFolder, folder, "not private");
    }
    return folder;
}

// Sleeps `interval` at most, never past `deadline`.
void pause(Clock::time_point deadline, std::chrono::milliseconds interval) {
    const auto now = Clock::now();
    if (now < deadline) {
        std::this_thread::sleep_for(std::min<Clock::duration>(interval, deadline - now));
    }
}

enum class Forwarding { delivered, noServer, unanswered };

// Waits until the descriptor is ready or the deadline has passed. The time left is worked out anew
// each turn, so interrupting signals cannot stretch the wait, and less than a millisecond left
// counts as none. An error or hang-up also gives true; the caller learns of it from its next
// socket call.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// Hands the line to a process that listens on the socket and waits for its "ok".
Forwarding forward(const std::filesystem::path& socketFile, const std::string& line,
                   std::chrono::milliseconds answerLimit) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketFile.string();
    // The terminating null must fit as well, so a path exactly as long as sun_path is already too
    // long.
    if (path.size() >= sizeof(address.sun_path)) {
        throw InstanceGuardError(InstanceGuardError::Case::socketUnusable, socketFile, "path too long");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    const FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) {
        throw InstanceGuardError(InstanceGuardError::Case::socketUnusable, socketFile, errnoText(errno));
    }
    // A local stream socket connects at once or not at all: refused (stale), missing, or a full backlog.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
        errno != EINPROGRESS) {
        return Forwarding::noServer;
    }
    // One deadline covers connecting, sending and reading the answer, so a slow peer cannot use up
    // the limit once per step.
    const auto deadline = Clock::now() + answerLimit;
    if (!waitFor(socket.get(), POLLOUT, deadline)) {
        return Forwarding::noServer;
    }
    // Writable means only that connecting has ended; SO_ERROR tells whether it succeeded.
    int connectError = 0;
    socklen_t length = sizeof(connectError);
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &connectError, &length) != 0 || connectError != 0) {
        return Forwarding::noServer;
    }

    std::size_t sent = 0;
    while (sent < line.size()) {
        // A send may take only part of the line, so the loop goes on from `sent`. MSG_NOSIGNAL
        // turns a closed peer into an error instead of a SIGPIPE that would end the process.
        const ssize_t written = ::send(socket.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (written > 0) {
            sent += static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(socket.get(), POLLOUT, deadline)) {
                return Forwarding::unanswered;
            }
        } else {
            return Forwarding::unanswered;
        }
    }

    std::string answer;
    // The answer may come in pieces: "o" and then "k\n" are joined before the test. The size bound
    // stops a peer that never sends a line end, and a connection closed early counts as
    // unanswered.
    while (answer.find('\n') == std::string::npos && answer.size() < 64) {
        if (!waitFor(socket.get(), POLLIN, deadline)) {
            return Forwarding::unanswered;
        }
        char buffer[64];
        const ssize_t received = ::recv(socket.get(), buffer, sizeof(buffer), 0);
        if (received > 0) {
            answer.append(buffer, static_cast<std::size_t>(received));
        } else if (received < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        } else {
            return Forwarding::unanswered;
        }
    }
    return answer.starts_with("ok\n") ? Forwarding::delivered : Forwarding::unanswered;
}

// Whether this open file description now holds the lock; false while another one holds it.
bool tryLock(const FileDescriptor& file, const std::filesystem::path& path) {
    // flock() locks belong to the open file description and end when its last descriptor is
    // closed, so a crashed process leaves none behind. LOCK_NB leaves the waiting to claim(),
    // which also tries the socket between attempts.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
        return true;
    }
    if (errno == EWOULDBLOCK || errno == EINTR) {
        return false;
    }
    throw InstanceGuardError(InstanceGuardError::Case::lockUnavailable, path, errnoText(errno));
}

} // namespace

InstanceLocations InstanceLocations::standard() {
    InstanceLocations locations;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // The temp folder is made and checked only when XDG_RUNTIME_DIR is unset or not absolute.
    const std::filesystem::path socketFolder =
        runtime != nullptr && runtime[0] == '/' ? std::filesystem::path(runtime) : privateTempFolder();
    locations.socketFile = socketFolder / socketName;

    const std::filesystem::path base = ApplicationDataDirectory::standardBaseDirectory();
    // With an empty base the lock path would be relative, and processes started in different
    // folders would lock different files.
    if (base.empty()) {
        throw InstanceGuardError(InstanceGuardError::Case::lockUnavailable, {}, "no home folder");
    }
    try {
        createPrivateDirectories(base, "the data folder");
    } catch (const std::system_error& error) {
        throw InstanceGuardError(InstanceGuardError::Case::lockUnavailable, base, error.code().message());
    }
    locations.lockFile = base / lockName;
    return locations;
}

InstanceGuard InstanceGuard::claim(const InstanceLocations& locations, const InstanceMessage& message,
                                   const InstanceGuardLimits& limits) {
    const std::string line = message.encoded();
    if (line.size() > InstanceMessage::sizeLimit) {
        throw InstanceGuardError(InstanceGuardError::Case::messageTooLong);
    }
    // O_CLOEXEC keeps the descriptor out of programs started later, which would otherwise hold the
    // lock after this process ends. O_NOFOLLOW refuses a link in place of the lock file.
    FileDescriptor file(::open(locations.lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file) {
        throw InstanceGuardError(InstanceGuardError::Case::lockUnavailable, locations.lockFile,
                                 errnoText(errno));
    }
    const auto deadline = Clock::now() + limits.busy;
    // No server and a held lock can mean that the other process is still starting or already
    // quitting, so both are tried again after a pause. The deadline is tested after the attempts,
    // so even a busy limit of zero allows one full round.
    for (;;) {
        switch (forward(locations.socketFile, line, limits.answer)) {
        case Forwarding::delivered:
            // The empty descriptor marks a guard without the lock: the message has been taken over
            // by the running instance.
            return InstanceGuard(locations, FileDescriptor());
        case Forwarding::unanswered:
            // A peer that accepted the connection but gave no "ok" may already have the message,
            // so it is not sent again.
            throw InstanceGuardError(InstanceGuardError::Case::unanswered, locations.socketFile);
        case Forwarding::noServer:
            break;
        }
        if (tryLock(file, locations.lockFile)) {
            // Moving the descriptor into the guard keeps the lock held beyond this call.
            return InstanceGuard(locations, std::move(file));
        }
        if (Clock::now() >= deadline) {
            throw InstanceGuardError(InstanceGuardError::Case::busy, locations.lockFile);
        }
        pause(deadline, limits.retryInterval);
    }
}

std::unique_ptr<InstanceServer> InstanceGuard::listen(QObject* parent) const {
    // Requiring the lock keeps a second process from taking over the socket path.
    if (!isPrimary()) {
        throw std::logic_error("InstanceGuard::listen: this process does not hold the lock");
    }
    return InstanceServer::listen(locations_.socketFile, parent);
}

InstanceGuardError::InstanceGuardError(Case errorCase, std::filesystem::path path, std::string detail)
    : case_(errorCase), path_(std::move(path)), detail_(std::move(detail)) {
    switch (case_) {
    case Case::unsafeFolder:
        message_ = "Quillmere cannot start: the folder " + path_.string() +
                   " is not private to you. Remove it or set XDG_RUNTIME_DIR.";
        break;
    case Case::lockUnavailable:
        message_ =
            "Quillmere cannot start: its lock file " + path_.string() + " cannot be used (" + detail_ + ").";
        break;
    case Case::busy:
        message_ = "Quillmere is already running but does not answer. Try again once it has quit.";
        break;
    case Case::unanswered:
        message_ = "Quillmere is already running but did not answer.";
        break;
    case Case::messageTooLong:
        message_ = "The address is too long to hand to the running Quillmere.";
        break;
    case Case::socketUnusable:
        message_ = "Quillmere cannot use its socket " + path_.string() + " (" + detail_ + ").";
        break;
    }
}

std::string InstanceGuardError::diagnosticText() const {
    // The enum value is the index, so the names must stay in the order of Case; index 2 gives
    // "busy".
    static constexpr const char* names[] = {"unsafeFolder", "lockUnavailable", "busy",
                                            "unanswered",   "messageTooLong",  "socketUnusable"};
    std::string text = std::string("InstanceGuardError.") + names[static_cast<int>(case_)];
    // The path is left out of this text, unlike in some of the messages for the user.
    if (!detail_.empty()) {
        text += " detail=" + detail_;
    }
    return text;
}

} // namespace quillmere
