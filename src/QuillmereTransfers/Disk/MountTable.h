#pragma once

#include "QuillmereCore/FileDescriptor.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace quillmere {

// What kind of file system each mount of this process is, as its mount table names it ("ext4",
// "fuse.sshfs"). The table is read once and again only after the kernel reports a mount or an unmount
// since: every download checks its folder's volume, and reading and parsing the whole table for each of
// thousands of small downloads costs more than the download's own steps. Thread-safe.
class MountTable {
public:
    MountTable();
    MountTable(const MountTable&) = delete;
    MountTable& operator=(const MountTable&) = delete;

    // The kind of file system mounted as `mountID`; empty where the table lists no such mount or cannot be
    // read.
    std::string fileSystemOf(std::uint64_t mountID);

private:
    // Whether the table is not read yet or changed since it was; a table that cannot be watched counts as
    // changed at every look.
    bool changedLocked() const;
    void readLocked();

    std::mutex mutex_;
    FileDescriptor table_;
    bool read_ = false;
    std::map<std::uint64_t, std::string> kinds_; // by mount ID
};

} // namespace quillmere
