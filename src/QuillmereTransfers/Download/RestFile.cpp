#include "QuillmereTransfers/Download/RestFile.h"

#include "QuillmereCore/DurableFile.h"
#include "QuillmereTransfers/Download/WriteAt.h"
#include "QuillmereTransfers/Job/DownloadError.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace quillmere {

namespace {

constexpr mode_t restMode = 0600;
constexpr std::size_t copyPiece = 1'048'576;

FileDescriptor unnamedFileIn(const std::string& folder) {
    return FileDescriptor(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, restMode));
}

} // namespace

RestFile::RestFile(const std::string& folderPath, std::uint64_t base) : base_(base) {
    fd_ = unnamedFileIn(folderPath);
    if (!fd_) {
        fd_ = unnamedFileIn(std::filesystem::temp_directory_path().string());
    }
    if (!fd_) {
        throwSystemError(errno, "rest file");
    }
}

void RestFile::write(std::uint64_t offset, const Bytes& bytes) {
    writeAt(fd_.get(), offset - base_, bytes.data(), bytes.size());
}

void RestFile::cut(std::uint64_t offset) {
    if (::ftruncate(fd_.get(), static_cast<off_t>(offset - base_)) != 0) {
        throwSystemError(errno, "ftruncate");
    }
}

void RestFile::joinTo(int file, std::uint64_t end) {
    // Through this process, not copy_file_range: FUSE disks answer that with a read and write of their own
    // anyway, and every write into the file stays an ordinary write of the copy's descriptor.
    const std::uint64_t length = end - base_;
    std::vector<std::uint8_t> buffer(copyPiece);
    for (std::uint64_t done = 0; done < length;) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(copyPiece, length - done));
        if (readAt(fd_.get(), done, buffer.data(), piece) != piece) {
            throwSystemError(EIO, "rest file");
        }
        writeAt(file, base_ + done, buffer.data(), piece);
        done += piece;
    }
}

} // namespace quillmere
