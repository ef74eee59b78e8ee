#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereCore/FileDescriptor.h"

#include <cstdint>
#include <string>

namespace quillmere {

// Where a copy writes the next bytes of a file whose kept bytes are still being read (KeptBytesCheck): the
// file is the download's only to read until the check says it holds what the download wrote, so nothing is
// written into it before. The bytes go to a file of no name beside it, and are joined to the file at its
// durable length once the check passed; should it fail, they go with the rest file, and the file stays as
// the user left it.
//
// Nothing records what a rest file holds and no name leads to it: a power loss, a kill or a quit loses it
// whole, and leaves nothing behind for anyone to clean up. A later attempt fetches those bytes again.
class RestFile {
public:
    // An unnamed file in the folder at `folderPath` (the staging folder, on the file's own disk, where a
    // join is a copy within one file system) or, where that disk makes none (FUSE), in the system's
    // temporary folder. It holds the bytes from `base`, the file's durable length, on.
    RestFile(const std::string& folderPath, std::uint64_t base);

    std::uint64_t base() const { return base_; }
    // Writes `bytes` at `offset` of the file (at or past base()).
    void write(std::uint64_t offset, const Bytes& bytes);
    // Drops what it holds from `offset` of the file on: a chunk that did not arrive whole.
    void cut(std::uint64_t offset);
    // Copies the bytes below `end` of the file, which it holds from base(), into the file open as `file`
    // (the caller makes them durable).
    void joinTo(int file, std::uint64_t end);

private:
    FileDescriptor fd_;
    std::uint64_t base_ = 0;
};

} // namespace quillmere
