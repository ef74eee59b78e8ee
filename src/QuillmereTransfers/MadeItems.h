#pragma once

#include "QuillmereCore/FileDescriptor.h"
#include "QuillmereCore/UUID.h"
#include "QuillmereTransfers/IdentityAttributes.h"
#include "QuillmereTransfers/LocalIdentity.h"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace quillmere {

// The items this process made whose identity proves nothing (file systems that keep neither an inode
// generation nor a birth time), held open so that the next work area of the same run (the attempt after the
// preparation at enqueue, or after a retry) can go on with them. An item held open keeps its inode: no other
// item can take its number meanwhile, so the same device and inode read at a name are the held item itself.
// After a restart nothing proves such an item, and the download starts beside it.
//
// Identities that prove their items need no record and get none. The descriptors held are bounded by half the
// process's limit (raiseDescriptorLimit): past it an item is not remembered, and counts as unproven. They go
// with the job's work (forget()).
//
// Shared by every work area of a run; safe to use from several threads.
class MadeItems {
public:
    // `attributes`: the file system's when null. `capacity`: how many items may be held at once; by default
    // half the process's descriptor limit.
    explicit MadeItems(std::shared_ptr<const IdentityAttributes> attributes = nullptr,
                       std::size_t capacity = defaultCapacity());

    const IdentityAttributes& attributes() const {
        return attributes_ ? *attributes_ : IdentityAttributes::fileSystem();
    }

    // Remembers the item `name` in the folder open as `folderFD`, of job `jobID`, when `identity` (read from
    // it just now) proves nothing: it is held open from here on. Nothing is held when the item at the name is
    // no longer the one `identity` was read from.
    void add(const UUID& jobID, const LocalIdentity& identity, int folderFD, std::string_view name);
    // Whether `current`, read from an item now, is an item held for job `jobID`.
    bool contains(const UUID& jobID, const LocalIdentity& current) const;
    // Lets the items of `jobID` go.
    void forget(const UUID& jobID);

    static std::size_t defaultCapacity();

private:
    using Key = std::pair<std::uint64_t, std::uint64_t>; // device and inode

    std::shared_ptr<const IdentityAttributes> attributes_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::map<Key, UUID> owners_;
    std::map<UUID, std::map<Key, FileDescriptor>> held_;
};

} // namespace quillmere
