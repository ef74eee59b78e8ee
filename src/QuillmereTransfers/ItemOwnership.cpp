/*
 * Tells the download's own local items from others and removes them, putting back or leaving in
 * place what it cannot vouch for. A file is first renamed into the staging folder, then examined
 * through an open descriptor, and only then deleted or moved back. A folder is judged where it
 * stands and goes only once it is empty. removePayload applies both rules to a whole manifest,
 * children before their folder. Recorded identities are judged by claim, which weighs them against
 * the item's place and the shared MadeItems.
 */
#include "QuillmereTransfers/ItemOwnership.h"

#include "QuillmereCore/DurableFile.h"
#include "QuillmereTransfers/DownloadManifest.h"
#include "QuillmereTransfers/KeepBothPublisher.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace quillmere {

namespace {

constexpr std::string_view asidePrefix = "removing";
constexpr std::uint64_t asideNameLimit = 10'000;

// The first name has no number: 1 gives "removing", 2 gives "removing 2". isAsideName depends on
// this exact form.
std::string asideName(std::uint64_t n) {
    return n == 1 ? std::string(asidePrefix) : std::string(asidePrefix) + " " + std::to_string(n);
}

// Moves `name` to the free `aside` in the staging folder: 0 or the error number. Nothing but this code puts
// items in a staging folder, so a free name there stays free for a plain rename where the file system
// cannot rename exclusively.
int moveAside(const LocalFolder& folder, std::string_view name, const LocalFolder& staging,
              std::string_view aside) {
    const int result = folder.renameExclusively(name, staging, aside);
    // Only a refusal of the exclusive rename itself leads to the plain one. Any other error, such
    // as ENOENT, goes back to the caller.
    return LocalFolder::refusesExclusiveRename(result) ? folder.renameOver(name, staging, aside) : result;
}

bool isValidName(std::string_view name) {
    // The validator reports a bad name by throwing; here that becomes an answer, so that one bad
    // entry does not end a whole removal.
    try {
        KeepBothPublisher::validateFileName(name);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

std::string keptPartialLogLine(const UUID& jobID, std::string_view item, std::size_t kept) {
    return "Partial download kept with items that are not the download's job=" + jobID.uuidString() +
           " item=" + std::string(item) + " kept=" + std::to_string(kept);
}

// Without a shared MadeItems the object starts an empty one of its own. The destination's device
// is read once, here, and claim compares every item with it.
ItemOwnership::ItemOwnership(const UUID& jobID, std::shared_ptr<MadeItems> made,
                             const LocalFolder& destination, AppLogger logger)
    : jobID_(jobID), made_(made ? std::move(made) : std::make_shared<MadeItems>()),
      device_(destination.status().st_dev), logger_(std::move(logger)) {}

std::optional<LocalIdentity> ItemOwnership::identityOf(const LocalFolder& folder,
                                                       std::string_view name) const {
    return LocalIdentity::ofItem(folder.fd(), name, attributes());
}

LocalIdentity ItemOwnership::identityOf(int fd) const {
    return LocalIdentity::ofDescriptor(fd, attributes());
}

// An item that does not match its record, or has none, is not ours. A match is enough in the
// staging folder; in a visible place it also needs proof, from the record itself or from
// MadeItems. A match without proof is unproven, which the removals here treat as a reason to leave
// the item.
ItemOwnership::Claim ItemOwnership::claim(const std::optional<LocalIdentity>& recorded,
                                          const LocalIdentity& current, Place place) const {
    // The recorded device is not compared (LocalIdentity); an item on another device than the destination
    // folder is on another file system, mounted inside it, whose inode numbers say nothing.
    if (!recorded || !recorded->matches(current) || current.device != device_) {
        return Claim::notOurs;
    }
    if (place == Place::staging || recorded->proves(current) || made_->contains(jobID_, current)) {
        return Claim::ours;
    }
    return Claim::unproven;
}

void ItemOwnership::remember(const LocalFolder& folder, std::string_view name,
                             const LocalIdentity& identity) const {
    // Lets claim answer "ours" later for an item in a visible place whose recorded identity proves
    // nothing by itself.
    made_->add(jobID_, identity, folder.fd(), name);
}

// MARK: Removals

ItemOwnership::Outcome ItemOwnership::removeFile(const LocalFolder& folder, std::string_view name,
                                                 const LocalFolder& staging, const Check& check) const {
    const std::optional<struct stat> status = folder.itemStatus(name);
    if (!status) {
        return Outcome::absent;
    }
    // Folders, links and other kinds are left alone before anything is moved.
    if (!S_ISREG(status->st_mode)) {
        return Outcome::kept;
    }
    const std::string aside = freeAsideName(staging);
    if (const int moved = moveAside(folder, name, staging, aside); moved != 0) {
        // The item went away between the look at it and the rename, which counts the same as never
        // having been there.
        if (moved == ENOENT) {
            return Outcome::absent;
        }
        throwSystemError(moved, "move aside");
    }
    // From here the name examined is gone from the folder the user sees: what is examined is what goes.
    Claim verdict = Claim::notOurs;
    // Looked at again, since another item may have taken the name before the rename. If any step
    // here fails, the verdict stays notOurs and the item is moved back.
    if (const std::optional<struct stat> moved = staging.itemStatus(aside);
        moved && S_ISREG(moved->st_mode)) {
        // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the open from waiting on a pipe that has
        // no writer.
        const FileDescriptor item(
            ::openat(staging.fd(), aside.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened {};
        if (item && ::fstat(item.get(), &opened) == 0 && S_ISREG(opened.st_mode)) {
            verdict = check(item.get(), opened);
        }
    }
    if (verdict == Claim::ours) {
        staging.removeFile(aside);
        return Outcome::removed;
    }
    // Should this fail, the item stays in the staging folder under its aside name and moveBack
    // logs it; the outcome is the same either way.
    moveBack(staging, aside, folder, name);
    return verdict == Claim::unproven ? Outcome::unproven : Outcome::kept;
}

ItemOwnership::Outcome ItemOwnership::removeRecordedFile(const LocalFolder& folder, std::string_view name,
                                                         const LocalFolder& staging,
                                                         const std::optional<LocalIdentity>& recorded,
                                                         Place place) const {
    return removeFile(folder, name, staging, [&](int fd, const struct stat& status) {
        // With no recorded identity, size is all there is to go by: a file of 0 bytes is ours, one
        // of 1 byte is not.
        if (!recorded) {
            return status.st_size == 0 ? Claim::ours : Claim::notOurs;
        }
        // Judged where it was found, not in the staging folder it was moved to.
        return claim(recorded, identityOf(fd), place);
    });
}

ItemOwnership::Outcome ItemOwnership::removeEmptyFile(const LocalFolder& folder, std::string_view name,
                                                      const LocalFolder& staging) const {
    // No identity is passed, so the rule for unrecorded files decides and the place is never
    // consulted.
    return removeRecordedFile(folder, name, staging, std::nullopt, Place::visible);
}

ItemOwnership::Outcome ItemOwnership::removeEmptyItem(const LocalFolder& folder, std::string_view name,
                                                      const LocalFolder& staging) const {
    const std::optional<struct stat> status = folder.itemStatus(name);
    if (!status) {
        return Outcome::absent;
    }
    // Links and other special items also take the second path, where removeFile keeps them.
    return S_ISDIR(status->st_mode) ? removeEmptyFolder(folder, name)
                                    : removeEmptyFile(folder, name, staging);
}

ItemOwnership::Outcome ItemOwnership::removeSecondName(const LocalFolder& folder, std::string_view name,
                                                       const LocalFolder& staging, int held,
                                                       const LocalFolder& otherFolder,
                                                       std::string_view otherName) const {
    struct stat item {};
    if (::fstat(held, &item) != 0) {
        throwSystemError(errno, "fstat");
    }
    if (!S_ISREG(item.st_mode) || !folder.leadsTo(name, held)) {
        return folder.itemStatus(name) ? Outcome::kept : Outcome::absent;
    }
    // Held open, the item keeps its inode: the same device and inode are the same item. The other name is
    // looked at once this one is out of the way, so that it can never be this name itself.
    return removeFile(folder, name, staging, [&](int, const struct stat& status) {
        const bool same = status.st_dev == item.st_dev && status.st_ino == item.st_ino;
        // The name goes only while the other one still leads to the held item, so the item is not
        // left without a name.
        return same && otherFolder.leadsTo(otherName, held) ? Claim::ours : Claim::notOurs;
    });
}

ItemOwnership::Outcome ItemOwnership::removeEmptyFolder(const LocalFolder& folder, std::string_view name) {
    const std::optional<struct stat> status = folder.itemStatus(name);
    if (!status) {
        return Outcome::absent;
    }
    if (!S_ISDIR(status->st_mode)) {
        return Outcome::kept;
    }
    // Unlike a file, a folder is not moved aside first: a refused removal simply means it is kept.
    return folder.removeEmptyFolder(name) ? Outcome::removed : Outcome::kept;
}

// One walk over a folder payload. removeChildrenOf and removeFolder call each other down the tree,
// and kept adds up what stays below the root.
struct ItemOwnership::PayloadRemoval {
    const ItemOwnership& owner;
    const DownloadManifest& manifest;
    const LocalFolder& staging;
    Place place;
    std::map<std::vector<std::string>, std::vector<std::size_t>> children; // by the parent's components
    std::size_t kept = 0;

    PayloadRemoval(const ItemOwnership& owner, const DownloadManifest& manifest, const LocalFolder& staging,
                   Place place)
        : owner(owner), manifest(manifest), staging(staging), place(place) {
        for (std::size_t index = 1; index < manifest.entries.size(); ++index) {
            const std::vector<std::string>& components = manifest.entries[index].localComponents;
            // The root's empty list has no parent: taking one element off it would step before its
            // beginning.
            if (components.empty()) {
                continue;
            }
            children[std::vector<std::string>(components.begin(), components.end() - 1)].push_back(index);
        }
    }

    void removeChildrenOf(const LocalFolder& folder, const std::vector<std::string>& components) {
        const auto listed = children.find(components);
        if (listed == children.end()) {
            return;
        }
        for (const std::size_t index : listed->second) {
            const DownloadManifest::Entry& entry = manifest.entries[index];
            const std::string& name = entry.localComponents.back();
            if (!isValidName(name)) {
                continue;
            }
            const Outcome outcome =
                entry.kind == RemoteEntryKind::directory
                    ? removeFolder(folder, name, entry)
                    : owner.removeRecordedFile(folder, name, staging, entry.identity, place);
            // A folder that stays because of its contents counts as well: one kept file in a
            // subfolder gives 2, the file and the subfolder. Absent items do not count.
            if (outcome == Outcome::kept || outcome == Outcome::unproven) {
                ++kept;
            }
        }
    }

    Outcome removeFolder(const LocalFolder& parent, const std::string& name,
                         const DownloadManifest::Entry& entry) {
        const std::optional<struct stat> status = parent.itemStatus(name);
        if (!status) {
            return Outcome::absent;
        }
        if (!S_ISDIR(status->st_mode)) {
            return Outcome::kept;
        }
        // An unrecorded folder was made before its record, and nothing was made in it before the record.
        {
            const LocalFolder folder = parent.openFolder(name);
            if (entry.identity) {
                // Judged before the walk goes in: when the folder is not shown to be ours, nothing
                // inside it is touched.
                const Claim verdict = owner.claim(entry.identity, owner.identityOf(folder.fd()), place);
                if (verdict != Claim::ours) {
                    return verdict == Claim::unproven ? Outcome::unproven : Outcome::kept;
                }
            }
            removeChildrenOf(folder, entry.localComponents);
        }
        // The block above has ended, so the folder is no longer held open here. Anything still
        // inside makes the removal fail, and the folder stays.
        return removeEmptyFolder(parent, name);
    }
};

ItemOwnership::Outcome ItemOwnership::removePayload(const DownloadManifest& manifest,
                                                    const LocalFolder& folder, std::string_view name,
                                                    const LocalFolder& staging, Place place) const {
    // Without entries nothing can be recognised as the download's, so the item is only reported,
    // never removed.
    if (manifest.entries.empty()) {
        return folder.itemStatus(name) ? Outcome::kept : Outcome::absent;
    }
    const DownloadManifest::Entry& root = manifest.entries.front();
    if (root.kind != RemoteEntryKind::directory) {
        return removeRecordedFile(folder, name, staging, root.identity, place);
    }
    PayloadRemoval removal(*this, manifest, staging, place);
    const Outcome outcome = removal.removeFolder(folder, std::string(name), root);
    if (outcome == Outcome::kept && removal.kept > 0) {
        logger_.notice(keptPartialLogLine(jobID_, name, removal.kept));
    }
    return outcome;
}

bool ItemOwnership::moveBack(const LocalFolder& folder, std::string_view name, const LocalFolder& target,
                             std::string_view targetName) const {
    // Does not replace an item that has taken the old name in the meantime.
    const int result = folder.renameWhereFree(name, target, targetName);
    if (result == 0) {
        return true;
    }
    logger_.notice("Item kept in a staging folder job=" + jobID_.uuidString() + " item=" + std::string(name) +
                   " name=" + std::string(targetName) + " reason=" + std::strerror(result));
    return false;
}

bool ItemOwnership::isAsideName(std::string_view name) {
    if (!name.starts_with(asidePrefix)) {
        return false;
    }
    std::string_view rest = name.substr(asidePrefix.size());
    if (rest.empty()) {
        return true;
    }
    if (!rest.starts_with(' ')) {
        return false;
    }
    rest.remove_prefix(1);
    std::uint64_t n = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // Only names that asideName would build pass. "removing 2" does; "removing 1" is below 2,
    // "removing 02" is not rebuilt the same, "removing 2x" has a character left over, and a number
    // too large for 64 bits is a parse error.
    return error == std::errc() && end == rest.data() + rest.size() && n >= 2 && asideName(n) == name;
}

std::string ItemOwnership::freeAsideName(const LocalFolder& staging) {
    for (std::uint64_t n = 1; n <= asideNameLimit; ++n) {
        std::string name = asideName(n);
        // This reserves nothing: the name is free only at this moment, and moveAside's exclusive
        // rename is what catches a name taken since.
        if (!staging.itemStatus(name)) {
            return name;
        }
    }
    // Reached when all 10,000 names are taken; the removal then fails before the item has been
    // moved.
    throwSystemError(EEXIST, "free name in staging folder");
}

} // namespace quillmere
