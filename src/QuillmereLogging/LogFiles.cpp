/*
 * Recognizes, builds and takes apart the names of day files, and lists and deletes the files
 * through POSIX calls. The listing admits an entry only when isLogFileName accepts its name and it
 * is a regular file; logFileDay needs such a name, because it cuts the day out by position alone.
 * A missing folder or an already deleted file is an ordinary outcome, while other system errors
 * are thrown.
 */
#include "QuillmereLogging/LogFiles.h"

#include "QuillmereCore/DurableFile.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere {

namespace {

constexpr std::string_view currentPrefix = "quillmere-";
constexpr std::string_view previousPrefix = "quillmore-";
constexpr std::string_view extension = ".log";
constexpr std::size_t dayLength = 10;

bool isDigit(char character) {
    return character >= '0' && character <= '9';
}

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

} // namespace

bool isLogFileName(std::string_view name) {
    // With the length fixed at 10 + 10 + 4 = 24, the prefix, day and extension cannot overlap and
    // the day below is a full ten characters.
    if (name.size() != currentPrefix.size() + dayLength + extension.size()) {
        return false;
    }
    if (!name.starts_with(currentPrefix) && !name.starts_with(previousPrefix)) {
        return false;
    }
    if (!name.ends_with(extension)) {
        return false;
    }
    // Checks the shape alone, not the calendar: "quillmere-2024-99-99.log" passes.
    const std::string_view day = name.substr(currentPrefix.size(), dayLength);
    for (std::size_t index = 0; index < day.size(); ++index) {
        const bool separator = index == 4 || index == 7;
        if (separator ? day[index] != '-' : !isDigit(day[index])) {
            return false;
        }
    }
    return true;
}

std::string logFileName(std::string_view day) {
    std::string name(currentPrefix);
    name += day;
    name += extension;
    return name;
}

std::string logFileDay(std::string_view name) {
    return std::string(name.substr(currentPrefix.size(), dayLength));
}

std::vector<std::filesystem::path> listLogFiles(const std::filesystem::path& folder) {
    if (folder.empty()) {
        return {};
    }
    std::unique_ptr<DIR, DirectoryCloser> directory(::opendir(folder.c_str()));
    if (!directory) {
        if (errno == ENOENT) {
            return {};
        }
        throwSystemError(errno, "list log folder");
    }
    std::vector<std::string> names;
    for (;;) {
        // A null from readdir means either the end or a failure, and errno alone tells them apart.
        // It is cleared on each round because a file that vanished before fstatat leaves ENOENT
        // behind.
        errno = 0;
        const dirent* entry = ::readdir(directory.get());
        if (entry == nullptr) {
            if (errno != 0) {
                throwSystemError(errno, "list log folder");
            }
            break;
        }
        const std::string_view name = entry->d_name;
        if (!isLogFileName(name)) {
            continue;
        }
        struct stat info {};
        if (::fstatat(::dirfd(directory.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                continue; // removed since the listing was read
            }
            throwSystemError(errno, "inspect log file");
        }
        if (S_ISREG(info.st_mode)) {
            names.emplace_back(name);
        }
    }
    // readdir promises no order. By name, days ascend within one prefix, but the "quillmere-"
    // files come before the "quillmore-" ones whatever their days.
    std::sort(names.begin(), names.end());
    std::vector<std::filesystem::path> files;
    files.reserve(names.size());
    for (const auto& name : names) {
        files.push_back(folder / name);
    }
    return files;
}

void removeLogFile(const std::filesystem::path& file) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        throwSystemError(errno, "delete log file");
    }
}

} // namespace quillmere
