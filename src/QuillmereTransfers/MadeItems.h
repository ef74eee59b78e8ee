#pragma once

#include "QuillmereTransfers/IdentityAttributes.h"
#include "QuillmereTransfers/LocalIdentity.h"

#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace quillmere {

// How the engine tells its own local items: it reads identities through `attributes()`, and remembers the
// items it made in this process whose identity can prove nothing (file systems that keep neither an inode
// generation nor a birth time), so that the next work area of the same run, the attempt after the
// preparation at enqueue or after a retry, can go on with them. Such an item is recognised only while the
// process that made it runs: after a restart nothing proves it, and the download starts beside it.
//
// Shared by every work area of a run; safe to use from several threads.
class MadeItems {
public:
    // `attributes`: the file system's when null.
    explicit MadeItems(std::shared_ptr<const IdentityAttributes> attributes = nullptr)
        : attributes_(std::move(attributes)) {}

    const IdentityAttributes& attributes() const {
        return attributes_ ? *attributes_ : IdentityAttributes::fileSystem();
    }

    // Records an item this process made, or found where only it puts items. Identities that prove their
    // items need no record and get none.
    void add(const LocalIdentity& identity);
    // Whether this process recorded `identity` with add().
    bool contains(const LocalIdentity& identity) const;

private:
    std::shared_ptr<const IdentityAttributes> attributes_;
    mutable std::mutex mutex_;
    std::set<std::pair<std::uint64_t, std::uint64_t>> unprovable_; // device and inode
};

} // namespace quillmere
