/*
 * Finds the user's data folder, renames one left under the previous name and creates what is
 * missing. The disk work happens in resolve, which url runs once per object, keeping the path or
 * the exception for later calls. The shared instance takes its base from the environment or,
 * failing that, the password database. fallbackLogsDirectory only joins paths, so it still answers
 * after url has failed, with an empty path when the base is empty.
 */
#include "QuillmereLogging/ApplicationDataDirectory.h"

#include "QuillmereCore/DurableFile.h"
#include "QuillmereLogging/PrivateDirectory.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quillmere {

namespace {

// lstat does not follow links, so a symbolic link counts as an item even when its target is gone.
bool itemExists(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// A rename that never replaces what is at `to`, also when something appeared there after the check.
void moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    // The kernel checks the target and renames in one step, so nothing can appear at `to` in
    // between.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    // EINVAL, ENOSYS or EOPNOTSUPP: the file system (an NFS or FUSE home folder) renames no other way.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        throwSystemError(errno, "move previous data folder");
    }
    // A plain rename would replace an empty folder at the target without an error, so an existing
    // item is reported here as EEXIST.
    if (itemExists(to)) {
        throwSystemError(EEXIST, "move previous data folder");
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        throwSystemError(errno, "move previous data folder");
    }
}

std::filesystem::path homeDirectory() {
    // A relative or empty HOME is passed over, since a path built on it would depend on the
    // working directory.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return home;
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no fixed size to suggest; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    // getpwuid_r returns 0 with a null result when the user has no entry, hence both tests. pw_dir
    // points into the buffer, and the return copies it into a path before the buffer goes.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] == '/') {
        return result->pw_dir;
    }
    return {};
}

} // namespace

ApplicationDataDirectory::ApplicationDataDirectory(std::filesystem::path base) : base_(std::move(base)) {}

ApplicationDataDirectory& ApplicationDataDirectory::shared() {
    static ApplicationDataDirectory instance(standardBaseDirectory());
    return instance;
}

std::filesystem::path ApplicationDataDirectory::standardBaseDirectory() {
    if (const char* dataHome = std::getenv("XDG_DATA_HOME"); dataHome != nullptr && dataHome[0] == '/') {
        return dataHome;
    }
    const std::filesystem::path home = homeDirectory();
    if (home.empty()) {
        return {};
    }
    return home / ".local" / "share";
}

std::filesystem::path ApplicationDataDirectory::fallbackLogsDirectory() const {
    if (base_.empty()) {
        return {};
    }
    return base_ / folderName / "Logs";
}

std::filesystem::path ApplicationDataDirectory::url() const {
    // Nothing may leave the lambda: call_once treats an exception as a run that did not happen,
    // and the next call would resolve again. Concurrent callers wait for the first, so both
    // results can be read afterwards without a lock.
    std::call_once(once_, [this] {
        try {
            location_ = resolve();
        } catch (...) {
            error_ = std::current_exception();
        }
    });
    if (error_) {
        std::rethrow_exception(error_);
    }
    return location_;
}

std::filesystem::path ApplicationDataDirectory::resolve() const {
    if (base_.empty()) {
        // With an empty base the folder name alone would be a path relative to the working
        // directory.
        throwSystemError(ENOENT, "find the user's data folder");
    }
    createPrivateDirectories(base_, "create the user's data folder");
    const std::filesystem::path current = base_ / folderName;
    const std::filesystem::path previous = base_ / previousFolderName;
    // Both folders present is refused before anything is renamed. With only the previous one it is
    // moved, after which later launches skip this block.
    if (itemExists(previous)) {
        if (itemExists(current)) {
            throw MigrationError(MigrationError::Case::conflictingDirectories);
        }
        moveWithoutReplacing(previous, current);
    }
    createPrivateDirectories(current, "create data folder");
    return current;
}

// When url fails this way, FileLogWriter::configurationFor passes this text on as the reason why
// logging is unavailable.
const char* ApplicationDataDirectory::MigrationError::what() const noexcept {
    return "Both Quillmere and its previous app data folder exist in Application Support. Move one aside "
           "before opening Quillmere again; neither folder has been changed.";
}

std::string ApplicationDataDirectory::MigrationError::diagnosticText() const {
    return "ApplicationDataDirectory.MigrationError.conflictingDirectories";
}

} // namespace quillmere
