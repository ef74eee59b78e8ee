#include "QuillmereLogging/PrivateDirectory.h"

#include "QuillmereCore/DurableFile.h"

#include <cerrno>
#include <sys/stat.h>

namespace quillmere {

namespace {

constexpr mode_t privateFolderMode = 0700;

bool isDirectory(const std::filesystem::path& path, bool& exists) {
    struct stat info {};
    exists = ::stat(path.c_str(), &info) == 0;
    return exists && S_ISDIR(info.st_mode);
}

} // namespace

void createPrivateDirectories(const std::filesystem::path& path, std::string_view what) {
    bool exists = false;
    if (isDirectory(path, exists)) {
        return;
    }
    if (exists) {
        throwSystemError(ENOTDIR, what);
    }
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
        createPrivateDirectories(parent, what);
    }
    if (::mkdir(path.c_str(), privateFolderMode) != 0) {
        const int error = errno;
        if (error == EEXIST && isDirectory(path, exists)) {
            return; // made by someone else in the meantime
        }
        throwSystemError(error, what);
    }
    // mkdir's mode is narrowed by the umask, never widened; set it exactly.
    if (::chmod(path.c_str(), privateFolderMode) != 0) {
        throwSystemError(errno, what);
    }
    // The new folder's name must outlast a power loss before anything is kept in it.
    syncDirectory(parent.empty() ? std::filesystem::path(".") : parent);
}

} // namespace quillmere
