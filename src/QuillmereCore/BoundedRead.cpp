#include "QuillmereCore/BoundedRead.h"

#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/FileDescriptor.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>

namespace quillmere {

std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::size_t maximumSize) {
    // Non-blocking, so that opening a FIFO without a writer returns at once instead of waiting for one.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        throwSystemError(errno, "open");
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        throwSystemError(errno, "fstat");
    }
    if (!S_ISREG(status.st_mode) || static_cast<std::uintmax_t>(status.st_size) > maximumSize) {
        return std::nullopt;
    }
    // One byte more than allowed tells a file that grew after fstat from one that ends at the limit.
    std::string contents(maximumSize + 1, '\0');
    const std::size_t filled = readAt(fd.get(), 0, contents.data(), contents.size());
    if (filled > maximumSize) {
        return std::nullopt;
    }
    contents.resize(filled);
    return contents;
}

} // namespace quillmere
