#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace quillmere {

// Replaces `path` with `contents` so that after a crash or power loss the file holds either the old or the
// new contents, never a mix or nothing: a temporary file in the same folder is written and flushed, renamed
// over the target, and the folder's entry is flushed. Throws std::system_error.
void writeFileAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode = 0600);

// Removes from a folder the temporary files that writeFileAtomically left behind when it was cut short
// before its rename (a crash, a power loss): regular files of this user named "." + the name of a file that
// `owns` accepts + "." + 12 lower-case hex digits + ".tmp". Nothing else is touched. A store runs it on its
// own files' names as it loads, under the lock that keeps any other process from writing them: another
// writer's temporary may be in use. Best effort: what cannot be read or removed stays. Returns the names
// removed.
std::vector<std::string> removeLeftoverTemporaries(const std::filesystem::path& folder,
                                                   const std::function<bool(std::string_view name)>& owns);
// The same for the one file at `path`.
std::vector<std::string> removeLeftoverTemporaries(const std::filesystem::path& path);

// Creates the folder and any missing folders above it, like std::filesystem::create_directories, and makes
// each new folder's name durable in its parent before returning. A new folder gets `exactMode` exactly when
// it is given, whatever the umask, else 0777 less the umask; an existing folder keeps its permissions.
// Anything but a folder in the way fails with ENOTDIR. A folder that cannot be made fails with
// std::filesystem::filesystem_error naming it; a failed sync with std::system_error.
void createDirectoriesDurably(const std::filesystem::path& directory,
                              std::optional<mode_t> exactMode = std::nullopt);

// Flushes a folder's entries (creations, renames, removals) to disk. Throws std::system_error.
void syncDirectory(const std::filesystem::path& directory);
void syncDirectory(int directoryFD);

// Flushes a file's data and attributes to disk. Throws std::system_error.
void syncFile(const std::filesystem::path& path);

// Writes all of `size` bytes, retrying short writes and interruptions. Throws std::system_error.
void writeAll(int fd, const void* data, std::size_t size);

// Reads a whole file. Throws std::system_error (ENOENT when it does not exist).
std::string readFile(const std::filesystem::path& path);
// Everything left to read from the open `fd`, up to its end.
std::string readAll(int fd);
// Up to `length` bytes of the open `fd` at `offset`; fewer only at the end of the file. Throws
// std::system_error.
std::vector<std::uint8_t> readAt(int fd, std::uint64_t offset, std::size_t length);
// The same into `buffer`; returns how many bytes it holds.
std::size_t readAt(int fd, std::uint64_t offset, void* buffer, std::size_t length);

// Makes a private temporary folder (0700) under the system's temporary folder.
std::filesystem::path makeTemporaryDirectory(std::string_view prefix);

[[noreturn]] void throwSystemError(int error, std::string_view what);

} // namespace quillmere
