/*
 * Writes a whole buffer at a given file position, going on after short writes; pwrite leaves the
 * descriptor's own offset alone, so nothing here depends on a seek.
 */
#include "QuillmereTransfers/Download/WriteAt.h"

#include "QuillmereCore/DurableFile.h"
#include "QuillmereTransfers/Job/DownloadError.h"

#include <cerrno>
#include <unistd.h>

namespace quillmere {

void writeAt(int fd, std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
    for (std::size_t written = 0; written < size;) {
        const ssize_t count =
            ::pwrite(fd, data + written, size - written, static_cast<off_t>(offset + written));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EPERM || errno == EACCES) {
                throw DownloadError::writeRefused();
            }
            throwSystemError(errno, "pwrite");
        }
        // A 10-byte write that returns 4 goes on with 6 bytes at offset + 4.
        written += static_cast<std::size_t>(count);
    }
}

} // namespace quillmere
