#pragma once

#include <cstddef>
#include <cstdint>

namespace quillmere {

// Writes all of the `size` bytes at `data` at `offset` of the open file `fd`. A write the disk refuses to a
// file the copy could open is no matter of the folder's permissions, and says so
// (DownloadError::writeRefused); any other failure is a std::system_error.
void writeAt(int fd, std::uint64_t offset, const std::uint8_t* data, std::size_t size);

} // namespace quillmere
