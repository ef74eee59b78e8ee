#include "QuillmereCore/DurableFile.h"

#include "QuillmereCore/Crypto.h"
#include "QuillmereCore/FileDescriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace quillmere {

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
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

void syncDirectory(int directoryFD) {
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
    syncDirectory(parent.empty() ? std::filesystem::path(".") : parent);
}

void syncFile(const std::filesystem::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        throwSystemError(errno, "open file");
    }
    if (::fsync(fd.get()) != 0) {
        throwSystemError(errno, "fsync");
    }
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode) {
    std::filesystem::path directory = path.parent_path();
    if (directory.empty()) {
        directory = ".";
    }
    std::filesystem::path temporary =
        directory / ("." + path.filename().string() + "." + hexString(randomBytes(6).data(), 6) + ".tmp");
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) {
        throwSystemError(errno, "create temporary file");
    }
    try {
        writeAll(fd.get(), contents.data(), contents.size());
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

std::string readFile(const std::filesystem::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        throwSystemError(errno, "open");
    }
    std::string contents;
    char buffer[65536];
    for (;;) {
        ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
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

std::filesystem::path makeTemporaryDirectory(std::string_view prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throwSystemError(errno, "mkdtemp");
    }
    return pattern;
}

} // namespace quillmere
