#pragma once

#include <cstdint>
#include <optional>
#include <sys/stat.h>

namespace quillmere {

// What LocalIdentity reads of a local item, kept behind one narrow seam so that tests can take away what
// some file systems lack (a birth time, an inode generation) without changing the file system.
class IdentityAttributes {
public:
    virtual ~IdentityAttributes() = default;

    // statx(2) with these arguments: 0, or the error number.
    virtual int statx(int folderFD, const char* name, int flags, unsigned mask,
                      struct statx& status) const = 0;
    // The inode generation of the item open as `fd` (FS_IOC_GETVERSION), or nullopt where the file system
    // keeps none. Other failures throw std::system_error.
    virtual std::optional<std::uint32_t> generation(int fd) const = 0;

    // The file system's own answers.
    static const IdentityAttributes& fileSystem();
};

} // namespace quillmere
