#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace quillmere {

// Reads a whole regular file of at most `maximumSize` bytes, for files a user picks, which may be anything.
// Nothing, at once, for what is not a regular file after following links (a FIFO without a writer, a device
// that never ends, a folder), for a file larger than the limit, and for one that grows past it while it is
// read. Never waits on a FIFO or a device. Throws std::system_error when the file cannot be opened or read.
std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::size_t maximumSize);

} // namespace quillmere
