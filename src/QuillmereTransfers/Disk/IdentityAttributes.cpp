#include "QuillmereTransfers/Disk/IdentityAttributes.h"

#include "QuillmereCore/DurableFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

namespace quillmere {

namespace {

class FileSystemAttributes final : public IdentityAttributes {
public:
    int statx(int folderFD, const char* name, int flags, unsigned mask, struct statx& status) const override {
        return ::statx(folderFD, name, flags, mask, &status) == 0 ? 0 : errno;
    }

    std::optional<std::uint32_t> generation(int fd) const override {
        // The request is declared with a long, but file systems answer with an int: room for either, and
        // the int is what is read.
        alignas(long) unsigned char answer[sizeof(long)] = {};
        if (::ioctl(fd, FS_IOC_GETVERSION, answer) == 0) {
            std::uint32_t value = 0;
            std::memcpy(&value, answer, sizeof value);
            return value;
        }
        if (errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) {
            return std::nullopt; // a file system that keeps no generation
        }
        throwSystemError(errno, "FS_IOC_GETVERSION");
    }
};

} // namespace

const IdentityAttributes& IdentityAttributes::fileSystem() {
    static const FileSystemAttributes attributes;
    return attributes;
}

} // namespace quillmere
