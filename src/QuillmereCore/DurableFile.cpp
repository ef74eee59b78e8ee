/*
 * Does file system work that must survive a crash, plus the plain reads and writes around it. An
 * atomic write goes through a randomly tagged temporary in the target's folder, flushed before the
 * rename, with the folder flushed after it; the clean-up recognises the same name pattern to
 * remove temporaries left behind. Folder creation flushes each name it makes into the parent, from
 * the top down. Failed system calls become exceptions carrying errno, except in the clean-up,
 * which passes over what it cannot open or remove.
 */
#include "QuillmereCore/DurableFile.h"

#include "QuillmereCore/Crypto.h"
#include "QuillmereCore/FileDescriptor.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace quillmere {
namespace {

constexpr std::string_view temporaryPrefix = ".";
constexpr std::string_view temporarySuffix = ".tmp";
constexpr std::size_t temporaryTagLength = 12; // the hex digits of 6 random bytes

// For "a.json" the result looks like ".a.json.0123456789ab.tmp". A change to this shape must be
// made in fileOfTemporary too, or leftovers go unrecognised.
std::filesystem::path temporaryFor(const std::filesystem::path& directory,
                                   const std::filesystem::path& path) {
    return directory / (std::string(temporaryPrefix) + path.filename().string() + "." +
                        hexString(randomBytes(temporaryTagLength / 2).data(), temporaryTagLength / 2) +
                        std::string(temporarySuffix));
}

// The name of the file whose temporary copy `name` is, or nullopt when it is not one.
std::optional<std::string_view> fileOfTemporary(std::string_view name) {
    // What follows the file's name: a dot, 12 digits and ".tmp", so 1 + 12 + 4 = 17 characters.
    constexpr std::size_t tail = 1 + temporaryTagLength + temporarySuffix.size();
    // The size check demands at least one character of file name, and keeps the offsets below from
    // wrapping: ".a.0123456789ab.tmp" has 19 characters, more than 1 + 17.
    if (!name.starts_with(temporaryPrefix) || !name.ends_with(temporarySuffix) ||
        name.size() <= temporaryPrefix.size() + tail) {
        return std::nullopt;
    }
    const std::string_view tag =
        name.substr(name.size() - temporarySuffix.size() - temporaryTagLength, temporaryTagLength);
    if (name[name.size() - tail] != '.' || !isLowerHexString(tag, temporaryTagLength)) {
        return std::nullopt;
    }
    // A view into `name`, valid only as long as the caller's text. For the 19 characters above it
    // takes 19 - 1 - 17 = 1, which is "a".
    return name.substr(temporaryPrefix.size(), name.size() - temporaryPrefix.size() - tail);
}

} // namespace

// The generic category lets callers compare the code with std::errc values.
void throwSystemError(int error, std::string_view what) {
    throw std::system_error(error, std::generic_category(), std::string(what));
}

void writeAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwSystemError(errno, "write");
        }
        // After a short write, say 4 of 10 bytes, the loop goes on with the 6 that remain.
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

void syncDirectory(int directoryFD) {
    // fsync gives EINVAL for a descriptor that does not support syncing, as folders on some file
    // systems; that is not treated as a failure.
    if (::fsync(directoryFD) != 0 && errno != EINVAL) {
        throwSystemError(errno, "fsync folder");
    }
}

void syncDirectory(const std::filesystem::path& directory) {
    FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        throwSystemError(errno, "open folder");
    }
    syncDirectory(fd.get());
}

// Climbs to the nearest existing folder, then creates downwards: with only "a" present, "a/b/c"
// makes b and flushes a, then makes c and flushes b. `exactMode` applies to each folder made on
// the way.
void createDirectoriesDurably(const std::filesystem::path& directory, std::optional<mode_t> exactMode) {
    std::error_code error;
    if (directory.empty() || std::filesystem::is_directory(directory, error)) {
        return;
    }
    const std::filesystem::path parent = directory.parent_path();
    if (!parent.empty() && parent != directory) {
        createDirectoriesDurably(parent, exactMode);
    }
    if (::mkdir(directory.c_str(), exactMode.value_or(0777)) != 0) {
        // Saved at once, since the is_directory call below may change errno.
        const std::error_code code(errno, std::generic_category());
        // Made by someone else meanwhile is no error; anything else in its place is.
        if (code != std::errc::file_exists || !std::filesystem::is_directory(directory, error)) {
            throw std::filesystem::filesystem_error(
                "create folder", directory,
                code == std::errc::file_exists ? std::make_error_code(std::errc::not_a_directory) : code);
        }
        return;
    }
    // mkdir's mode is narrowed by the umask, never widened; an exact mode is set as asked.
    if (exactMode && ::chmod(directory.c_str(), *exactMode) != 0) {
        throw std::filesystem::filesystem_error("set folder mode", directory,
                                                std::error_code(errno, std::generic_category()));
    }
    // A bare name has an empty parent and lives in the working folder, so "." needs the flush.
    syncDirectory(parent.empty() ? std::filesystem::path(".") : parent);
}

void syncFile(const std::filesystem::path& path) {
    // Reading rights are enough for fsync. O_NOFOLLOW makes a symbolic link at `path` an error
    // instead of flushing its target.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        throwSystemError(errno, "open file");
    }
    if (::fsync(fd.get()) != 0) {
        throwSystemError(errno, "fsync");
    }
}

// `mode` is narrowed by the umask and takes the place of the old file's permissions, since the
// target becomes a new file. A symbolic link at `path` is itself replaced. If the last folder
// flush throws, the new contents are already in place.
void writeFileAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode) {
    std::filesystem::path directory = path.parent_path();
    if (directory.empty()) {
        directory = ".";
    }
    const std::filesystem::path temporary = temporaryFor(directory, path);
    // O_EXCL refuses a name that already exists, so a clash of tags fails instead of overwriting
    // another writer's temporary.
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) {
        throwSystemError(errno, "create temporary file");
    }
    try {
        writeAll(fd.get(), contents.data(), contents.size());
        // Must come before the rename: otherwise the new name could reach the disk ahead of the
        // data, leaving an empty or partial file after a power loss.
        if (::fsync(fd.get()) != 0) {
            throwSystemError(errno, "fsync");
        }
        fd.reset();
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            throwSystemError(errno, "rename");
        }
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    syncDirectory(directory);
}

std::vector<std::string> removeLeftoverTemporaries(const std::filesystem::path& folder,
                                                   const std::function<bool(std::string_view name)>& owns) {
    std::vector<std::string> removed;
    FileDescriptor fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return removed;
    }
    // The listing reads its own descriptor, so that removals do not disturb it.
    const int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    // On success the listing owns `copy` and closedir closes it; only on failure is it closed by
    // hand.
    DIR* listing = copy < 0 ? nullptr : ::fdopendir(copy);
    if (listing == nullptr) {
        if (copy >= 0) {
            ::close(copy);
        }
        return removed;
    }
    // Names are copied out, since readdir may reuse its entry on the next call, and are removed
    // only after the listing is closed.
    std::vector<std::string> candidates;
    while (const dirent* entry = ::readdir(listing)) {
        const std::optional<std::string_view> file = fileOfTemporary(entry->d_name);
        if (file && owns(*file)) {
            candidates.emplace_back(entry->d_name);
        }
    }
    ::closedir(listing);
    // Only files of the folder's owner: on a network or FUSE mount (sshfs) the owner shown is the server's
    // user, the same for the folder this program made and for the files it wrote there.
    struct stat folderStatus {};
    if (::fstat(fd.get(), &folderStatus) != 0) {
        return removed;
    }
    for (const std::string& name : candidates) {
        struct stat status {};
        // Looked up relative to the open folder, so renaming that folder meanwhile does not
        // redirect the removal. A symbolic link is judged as itself and fails S_ISREG.
        if (::fstatat(fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
            status.st_uid == folderStatus.st_uid && ::unlinkat(fd.get(), name.c_str(), 0) == 0) {
            removed.push_back(name);
        }
    }
    return removed;
}

std::vector<std::string> removeLeftoverTemporaries(const std::filesystem::path& path) {
    const std::string fileName = path.filename().string();
    return removeLeftoverTemporaries(path.parent_path(),
                                     [&](std::string_view name) { return name == fileName; });
}

std::string readFile(const std::filesystem::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        throwSystemError(errno, "open");
    }
    return readAll(fd.get());
}

std::string readAll(int fd) {
    std::string contents;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwSystemError(errno, "read");
        }
        if (count == 0) {
            return contents;
        }
        contents.append(buffer, static_cast<std::size_t>(count));
    }
}

std::vector<std::uint8_t> readAt(int fd, std::uint64_t offset, std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    // Shrinks to what was read: 100 bytes asked for at offset 80 of a 100-byte file give 20.
    bytes.resize(readAt(fd, offset, bytes.data(), length));
    return bytes;
}

// pread leaves the descriptor's own offset alone, so these reads do not move the place where
// readAll would continue.
std::size_t readAt(int fd, std::uint64_t offset, void* buffer, std::size_t length) {
    char* const bytes = static_cast<char*>(buffer);
    std::size_t received = 0;
    while (received < length) {
        const ssize_t count =
            ::pread(fd, bytes + received, length - received, static_cast<off_t>(offset + received));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwSystemError(errno, "pread");
        }
        if (count == 0) {
            break;
        }
        received += static_cast<std::size_t>(count);
    }
    return received;
}

std::filesystem::path makeTemporaryDirectory(std::string_view prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp replaces the six X's in place, hence the writable string. Removing the folder is
    // left to the caller.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throwSystemError(errno, "mkdtemp");
    }
    return pattern;
}

} // namespace quillmere
