#include "QuillmereTransfers/Disk/ItemOwnership.h"

#include "QuillmereCore/DurableFile.h"
#include "QuillmereTransfers/Disk/DownloadManifest.h"
#include "QuillmereTransfers/Disk/FolderSyncs.h"
#include "QuillmereTransfers/Disk/KeepBothPublisher.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace quillmere {

namespace {

// Named as nobody names an item by chance: an empty item of someone else's in a staging folder is never
// taken for one of these.
constexpr std::string_view asidePrefix = ".quillmere-removing";
// What older builds named them. Such an item goes back to the name its record gives, as one of the current
// names does; without a record, nothing tells it from someone else's, and it stays.
constexpr std::string_view olderAsidePrefix = "removing";
constexpr std::string_view asideRecordSuffix = ".origin";
constexpr std::uint64_t asideNameLimit = 10'000;
constexpr mode_t asideRecordMode = 0600;
// A record ends with this: one cut short by a crash moved nothing, since the item moves only once its record
// is durable.
constexpr char asideRecordEnd = '\n';

std::string asideName(std::uint64_t n) {
    return n == 1 ? std::string(asidePrefix) : std::string(asidePrefix) + " " + std::to_string(n);
}

// Moves `name` to the free `aside` in the staging folder: 0 or the error number. Nothing but this code puts
// items in a staging folder, so a free name there stays free for a plain rename where the file system
// cannot rename exclusively.
int moveAside(const LocalFolder& folder, std::string_view name, const LocalFolder& staging,
              std::string_view aside) {
    const int result = folder.renameExclusively(name, staging, aside);
    return LocalFolder::refusesExclusiveRename(result) ? folder.renameOver(name, staging, aside) : result;
}

// The path the system gives an open folder now; nullopt where it gives none.
std::optional<std::string> systemPathOf(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string path(PATH_MAX, '\0');
    const ssize_t length = ::readlink(link.c_str(), path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size() || path.front() != '/') {
        return std::nullopt;
    }
    path.resize(static_cast<std::size_t>(length));
    return path;
}

// The folder at `components` below `top`, reached without following links.
LocalFolder openBelow(const LocalFolder& top, const std::vector<std::string>& components) {
    LocalFolder folder = top.duplicate();
    for (const std::string& component : components) {
        folder = folder.openFolder(component);
    }
    return folder;
}

// Where `folder` is below `top`, as names: read from the system's paths of both, and checked by opening it
// from `top` and finding the very folder open. Nullopt where it is not below `top`.
std::optional<std::vector<std::string>> placeBelow(const LocalFolder& top, const LocalFolder& folder) {
    const std::optional<std::string> topPath = systemPathOf(top.fd());
    const std::optional<std::string> folderPath = systemPathOf(folder.fd());
    if (!topPath || !folderPath) {
        return std::nullopt;
    }
    std::vector<std::string> components;
    if (*folderPath != *topPath) {
        const std::string prefix = *topPath == "/" ? *topPath : *topPath + "/";
        if (!folderPath->starts_with(prefix)) {
            return std::nullopt;
        }
        std::string_view rest = std::string_view(*folderPath).substr(prefix.size());
        while (!rest.empty()) {
            const std::size_t slash = rest.find('/');
            components.emplace_back(rest.substr(0, slash));
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        }
    }
    try {
        if (!LocalFolder::isSameItem(openBelow(top, components).fd(), folder.fd())) {
            return std::nullopt;
        }
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    return components;
}

// A record's text: each name followed by a NUL, which no name holds, then the end mark.
std::string encodeOrigin(const std::vector<std::string>& origin) {
    std::string text;
    for (const std::string& name : origin) {
        text += name;
        text += '\0';
    }
    return text + asideRecordEnd;
}

std::optional<std::vector<std::string>> decodeOrigin(std::string_view text) {
    if (!text.ends_with(asideRecordEnd)) {
        return std::nullopt;
    }
    text.remove_suffix(1);
    std::vector<std::string> origin;
    while (!text.empty()) {
        const std::size_t end = text.find('\0');
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view name = text.substr(0, end);
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
            return std::nullopt;
        }
        origin.emplace_back(name);
        text.remove_prefix(end + 1);
    }
    if (origin.empty()) {
        return std::nullopt;
    }
    return origin;
}

std::optional<std::vector<std::string>> readOrigin(const LocalFolder& staging, const std::string& record) {
    try {
        const FileDescriptor fd = staging.openFile(record, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        return decodeOrigin(readAll(fd.get()));
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

bool isValidName(std::string_view name) {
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

ItemOwnership::ItemOwnership(const UUID& jobID, std::shared_ptr<const IdentityAttributes> attributes,
                             const LocalFolder& destination, AppLogger logger,
                             std::shared_ptr<FolderSyncs> syncs)
    : jobID_(jobID), attributes_(std::move(attributes)), device_(destination.device()),
      logger_(std::move(logger)), syncs_(syncs ? std::move(syncs) : std::make_shared<FolderSyncs>()) {}

std::optional<LocalIdentity> ItemOwnership::identityOf(const LocalFolder& folder,
                                                       std::string_view name) const {
    return LocalIdentity::ofItem(folder.fd(), name, attributes());
}

LocalIdentity ItemOwnership::identityOf(int fd) const {
    return LocalIdentity::ofDescriptor(fd, attributes());
}

namespace {

// Whether a file of `size` bytes is long enough to be what the download recorded of it, and where nothing
// is durable yet, whether that proves it: before any checkpoint, a file the download made at its recorded
// name in a folder of its own is the download's from length zero, unless its identity shows another item;
// the payload file, in a folder that is not the download's, is not: a file saved at its name shows nothing
// else. Bytes past the durable length are what the run wrote after that checkpoint (a kill, a power loss,
// or a let-go that could not cut them), which the copy writes over.
enum class Length { short_, nothingDurable, unproven, durable };
Length lengthShown(std::uint64_t size, const ItemRecord& record, bool identityShowsOther) {
    if (size < record.durableBytes) {
        return Length::short_;
    }
    if (!record.durableSample) {
        return record.durableBytes == 0 && record.made == ItemRecord::Made::file && !identityShowsOther
                   ? Length::nothingDurable
                   : Length::unproven;
    }
    if (record.durableBytes == 0) {
        return size == 0 ? Length::nothingDurable
                         : Length::unproven; // a checkpoint of nothing: empty, complete
    }
    return Length::durable;
}

bool isFileRecord(const ItemRecord& record) {
    return record.made == ItemRecord::Made::file || record.made == ItemRecord::Made::payloadFile;
}

// Whether the folder open as `item` shows the entries the download recorded in it: at least one of them, or
// nothing at all (what a kill, a power loss or a removal cut short leaves of a folder the download made),
// unless its identity shows another folder. The download names its entries itself; an item under another
// name was put there by another hand, stays where it is, and is never taken for the download's, but takes
// nothing from what the recorded entries prove: each of them is judged by its own record where it is
// reached.
bool holdsRecordedEntries(int item, const std::set<std::string>& recorded, bool identityShowsOther) {
    try {
        const std::vector<std::string> names = LocalFolder::names(item);
        return names.empty() ? !identityShowsOther
                             : std::any_of(names.begin(), names.end(),
                                           [&](const std::string& name) { return recorded.contains(name); });
    } catch (const std::system_error&) {
        return false;
    }
}

} // namespace

bool ItemOwnership::holdsWrittenBytes(int item, const ItemRecord& record) {
    if (!isFileRecord(record) || record.durableBytes == 0 || !record.durableSample) {
        return true; // nothing durable to keep
    }
    if (ItemSeal::sampleBelow(item, record.durableBytes) != record.durableSample) {
        return false;
    }
    const DurableDigest& digest = record.durableDigest;
    return !digest.recordsAny() || DurableDigest::isShownBy(item, record.durableBytes, digest);
}

bool ItemOwnership::keepsWrittenBytes(const ItemRecord& record, const LocalIdentity& current,
                                      int item) const {
    if (!isFileRecord(record) || record.durableBytes == 0 || !record.durableSample) {
        return true; // nothing durable to keep
    }
    const std::optional<KeptStamp> now = KeptStamp::of(item);
    if (!now || static_cast<std::uint64_t>(now->size) < record.durableBytes) {
        return false;
    }
    // A time may spare the reading, never overrule it: only a change time the file system keeps to the
    // nanosecond, which nobody sets, shows the file unwritten since the let-go that recorded it.
    if (record.leftStamp == now && stampsProve(item)) {
        return true;
    }
    if (ItemSeal::sampleBelow(item, record.durableBytes) != record.durableSample) {
        return false;
    }
    // Read through the attempt's check where there is one: beside the transfer, where it reads there.
    const DurableDigest& digest = record.durableDigest;
    if (digest.recordsAny() && !(check_ ? check_->keeps(item, record.durableBytes, digest)
                                        : DurableDigest::isShownBy(item, record.durableBytes, digest))) {
        return false;
    }
    if (isUnderCheck(item)) {
        return true; // the download's to read until the check passes; nothing remembers it yet
    }
    // Read whole in this attempt: as it is now, it need not be read again before the attempt ends.
    remember(item, current);
    return true;
}

ItemOwnership::Shown ItemOwnership::showsRecord(const ItemRecord& record, const LocalIdentity& current,
                                                int item, bool identityShowsOther) const {
    struct stat status {};
    if (::fstat(item, &status) != 0) {
        return Shown::no;
    }
    // A seal shows an item's kind, size, time and last bytes: never enough against an identity that shows
    // another item.
    if (record.seal && !identityShowsOther &&
        !(S_ISREG(status.st_mode) && record.durableDigest.recordsAny())) {
        // A let-go seals a file as its writer left it, which some disks give its time later (fusefat). Of a
        // file whose every byte the download recorded, a seal shows the last bytes only: those are read.
        const std::optional<ItemSeal> now = ItemSeal::of(item, true);
        if (now && record.seal->isKeptOnceWrittenBy(*now)) {
            return Shown::yes;
        }
    }
    switch (record.made) {
    case ItemRecord::Made::payloadFile:
    case ItemRecord::Made::file: {
        if (!S_ISREG(status.st_mode)) {
            return Shown::no;
        }
        switch (lengthShown(static_cast<std::uint64_t>(status.st_size), record, identityShowsOther)) {
        case Length::nothingDurable:
            return Shown::yes;
        case Length::unproven:
            return Shown::no;
        case Length::short_:
            // Cut below what was durable: what the download wrote is gone, by another hand.
            return record.durableBytes > 0 && record.durableSample ? Shown::bytesChanged : Shown::no;
        case Length::durable:
            break;
        }
        return keepsWrittenBytes(record, current, item) ? Shown::yes : Shown::bytesChanged;
    }
    case ItemRecord::Made::folder:
        return S_ISDIR(status.st_mode) && holdsRecordedEntries(item, record.entryNames, identityShowsOther)
                   ? Shown::yes
                   : Shown::no;
    case ItemRecord::Made::unknown:
        break;
    }
    return Shown::no;
}

ItemOwnership::Judgement ItemOwnership::judge(const ItemRecord& record, const LocalIdentity& current,
                                              Place place, int item) const {
    const std::optional<LocalIdentity>& recorded = record.identity;
    // The recorded device is not compared (LocalIdentity); an item on another device than the destination
    // folder is on another file system, mounted inside it, whose inode numbers say nothing.
    if (!recorded || current.device != device_) {
        return {Claim::notOurs};
    }
    // Where an identity tells reused numbers apart, it shows at once an item other than the one recorded;
    // where neither does, the number shows nothing either way: sshfs, exfat-fuse, fusefat and a bindfs
    // mounted again number their items anew at each mount, and FAT after a rename.
    const bool distinguishes = recorded->distinguishesReuse() || current.distinguishesReuse();
    const bool identityShowsOther = distinguishes && !recorded->matches(current);
    // In the job's staging folder nothing but this code puts items.
    if (place == Place::staging) {
        return {identityShowsOther ? Claim::notOurs : Claim::ours};
    }
    if (item < 0) {
        // Nothing open to show what it holds.
        return {recorded->proves(current) ? Claim::ours : Claim::unproven};
    }
    if (remembers(current, item)) {
        return {Claim::ours};
    }
    // Proven the same item, a file still has to hold what the download wrote to it.
    if (recorded->proves(current)) {
        return keepsWrittenBytes(record, current, item) ? Judgement{Claim::ours}
                                                        : Judgement{Claim::unproven, true};
    }
    // What the download recorded proves it, after a kill, a quit, a pause, a power loss and a remount alike,
    // whatever number it carries: the identity only shortens that proof, never overrules it. Where the
    // record proves nothing, an identity that shows another item tells it another's; else it may be ours.
    const Claim otherwise = identityShowsOther ? Claim::notOurs : Claim::unproven;
    switch (showsRecord(record, current, item, identityShowsOther)) {
    case Shown::yes:
        return {Claim::ours};
    case Shown::bytesChanged:
        return {otherwise, true};
    case Shown::no:
        break;
    }
    return {otherwise};
}

bool ItemOwnership::remembers(const LocalIdentity& current, int item) const {
    Left left;
    {
        std::lock_guard lock(attempt_->mutex);
        const auto found = attempt_->items.find(current.inode);
        if (found == attempt_->items.end()) {
            return false;
        }
        left = found->second;
    }
    const std::optional<ItemSeal> now = ItemSeal::of(item, false);
    if (!left.identity.matches(current) || !now || !now->sameAttributes(left.shown)) {
        return false;
    }
    return !left.stamp || !stampsProve(item) || KeptStamp::of(item) == left.stamp;
}

bool ItemOwnership::isUnderCheck(int item) const {
    return check_ && check_->verdictOf(item) == KeptBytesCheck::Verdict::pending;
}

bool ItemOwnership::stampsProve([[maybe_unused]] int item) const {
    return stampsProve_->load(std::memory_order_relaxed);
}

void ItemOwnership::trustChangeTimes(bool proven) const {
    stampsProve_->store(proven, std::memory_order_relaxed);
}

void ItemOwnership::remember(int item, const LocalIdentity& identity) const {
    if (isUnderCheck(item)) {
        return; // its kept bytes are still to be read: nothing of this attempt vouches for it yet
    }
    const std::optional<ItemSeal> shown = ItemSeal::of(item, false);
    std::lock_guard lock(attempt_->mutex);
    if (!shown) {
        attempt_->items.erase(identity.inode); // what cannot be read now proves nothing later
        return;
    }
    attempt_->items.insert_or_assign(identity.inode, Left{identity, *shown, KeptStamp::of(item)});
}

void ItemOwnership::rememberChange(int item) const {
    struct stat status {};
    if (::fstat(item, &status) != 0) {
        return;
    }
    {
        std::lock_guard lock(attempt_->mutex);
        if (!attempt_->items.contains(status.st_ino)) {
            return; // nothing of this attempt's to remember anew
        }
    }
    remember(item, identityOf(item));
}

std::optional<KeptStamp> ItemOwnership::rememberWritten(int item, const LocalIdentity& identity) const {
    remember(item, identity);
    return KeptStamp::of(item);
}

// MARK: Removals

ItemOwnership::Outcome ItemOwnership::removeFile(const LocalFolder& folder, std::string_view name,
                                                 const LocalFolder& staging, const Check& check) const {
    const std::optional<struct stat> status = folder.itemStatus(name);
    if (!status) {
        return Outcome::absent;
    }
    if (!S_ISREG(status->st_mode)) {
        return Outcome::kept;
    }
    const std::string aside = freeAsideName(staging);
    if (!recordOrigin(folder, name, staging, aside)) {
        logger_.notice("Item kept where it is job=" + jobID_.uuidString() + " item=" + std::string(name) +
                       " reason=its folder is not in the download folder");
        return Outcome::kept;
    }
    const std::string record = asideRecordName(aside);
    if (const int moved = moveAside(folder, name, staging, aside); moved != 0) {
        staging.removeFile(record);
        if (moved == ENOENT) {
            return Outcome::absent;
        }
        throwSystemError(moved, "move aside");
    }
    // From here the name examined is gone from the folder the user sees: what is examined is what goes.
    Claim verdict = Claim::notOurs;
    if (const std::optional<struct stat> moved = staging.itemStatus(aside);
        moved && S_ISREG(moved->st_mode)) {
        const FileDescriptor item(
            ::openat(staging.fd(), aside.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened {};
        if (item && ::fstat(item.get(), &opened) == 0 && S_ISREG(opened.st_mode)) {
            verdict = check(item.get(), opened);
        }
    }
    if (verdict == Claim::ours) {
        // The record goes after the item, in the same folder: a crash never keeps the one without the other.
        staging.removeFile(aside);
        staging.removeFile(record);
        return Outcome::removed;
    }
    const FolderSyncs::Mark since = syncs_->mark(folder);
    if (moveBack(staging, aside, folder, name)) {
        // Its name is durable before the record that would bring it back goes.
        syncs_->sync(folder, since);
        staging.removeFile(record);
    }
    return verdict == Claim::unproven ? Outcome::unproven : Outcome::kept;
}

ItemOwnership::Outcome ItemOwnership::removeRecordedFile(const LocalFolder& folder, std::string_view name,
                                                         const LocalFolder& staging,
                                                         const ItemRecord& recorded, Place place) const {
    return removeFile(folder, name, staging, [&](int fd, const struct stat& status) {
        if (!recorded.identity) {
            return status.st_size == 0 ? Claim::ours : Claim::notOurs;
        }
        // Judged where it was found, not in the staging folder it was moved to.
        return claim(recorded, identityOf(fd), place, fd);
    });
}

ItemOwnership::Outcome ItemOwnership::removeEmptyFile(const LocalFolder& folder, std::string_view name,
                                                      const LocalFolder& staging) const {
    return removeRecordedFile(folder, name, staging, ItemRecord::ofIdentity(std::nullopt), Place::visible);
}

ItemOwnership::Outcome ItemOwnership::removeEmptyItem(const LocalFolder& folder, std::string_view name,
                                                      const LocalFolder& staging) const {
    const std::optional<struct stat> status = folder.itemStatus(name);
    if (!status) {
        return Outcome::absent;
    }
    return S_ISDIR(status->st_mode) ? removeEmptyFolder(folder, name)
                                    : removeEmptyFile(folder, name, staging);
}

ItemOwnership::Outcome ItemOwnership::removeSecondName(const LocalFolder& folder, std::string_view name,
                                                       const LocalFolder& staging, int held,
                                                       const LocalFolder& otherFolder,
                                                       std::string_view otherName) const {
    struct stat item {};
    if (!folder.leadsTo(name, held) || ::fstat(held, &item) != 0 || !S_ISREG(item.st_mode)) {
        return folder.itemStatus(name) ? Outcome::kept : Outcome::absent;
    }
    // Held open for real, the item keeps its inode, on FUSE too (the daemon sees the open): the same device
    // and inode, with a name, are the same item. The other name is looked at once this one is out of the
    // way, so that it can never be this name itself.
    return removeFile(folder, name, staging, [&](int, const struct stat& status) {
        const bool same = status.st_dev == item.st_dev && status.st_ino == item.st_ino;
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
    return folder.removeEmptyFolder(name) ? Outcome::removed : Outcome::kept;
}

struct ItemOwnership::PayloadRemoval {
    const ItemOwnership& owner;
    const DownloadManifest& manifest;
    const LocalFolder& staging;
    Place place;
    std::map<std::vector<std::string>, std::vector<std::size_t>> children; // by the parent's components
    std::size_t kept = 0;                                                  // another's
    std::size_t unproven = 0; // may be the download's, which nothing proves

    PayloadRemoval(const ItemOwnership& owner, const DownloadManifest& manifest, const LocalFolder& staging,
                   Place place)
        : owner(owner), manifest(manifest), staging(staging), place(place) {
        for (std::size_t index = 1; index < manifest.entries.size(); ++index) {
            const std::vector<std::string>& components = manifest.entries[index].localComponents;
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
                    ? removeFolder(folder, name, index)
                    : owner.removeRecordedFile(folder, name, staging, ItemRecord::ofEntry(manifest, index),
                                               place);
            kept += outcome == Outcome::kept ? 1 : 0;
            unproven += outcome == Outcome::unproven ? 1 : 0;
        }
    }

    Outcome removeFolder(const LocalFolder& parent, const std::string& name, std::size_t index) {
        const DownloadManifest::Entry& entry = manifest.entries[index];
        const std::optional<struct stat> status = parent.itemStatus(name);
        if (!status) {
            return Outcome::absent;
        }
        if (!S_ISDIR(status->st_mode)) {
            return Outcome::kept;
        }
        const std::size_t unprovenBefore = unproven;
        // An unrecorded folder was made before its record, and nothing was made in it before the record.
        {
            const LocalFolder folder = parent.openFolder(name);
            if (entry.identity) {
                const Claim verdict = claimFolder(folder, index);
                if (verdict != Claim::ours) {
                    return verdict == Claim::unproven ? Outcome::unproven : Outcome::kept;
                }
            }
            removeChildrenOf(folder, entry.localComponents);
            unproven += changedItemsIn(folder, entry.localComponents);
        }
        const Outcome outcome = removeEmptyFolder(parent, name);
        // Held back by items that may be the download's: the record that names them stays with them.
        return outcome == Outcome::kept && unproven > unprovenBefore ? Outcome::unproven : outcome;
    }

    // How many of the items the download left as they were, since they no longer showed what it wrote
    // there, are still in `folder`, at `components`: none is taken, and the record names them.
    std::size_t changedItemsIn(const LocalFolder& folder, const std::vector<std::string>& components) const {
        return static_cast<std::size_t>(
            std::count_if(manifest.changedItems.begin(), manifest.changedItems.end(),
                          [&](const DownloadManifest::ChangedItem& item) {
                              const std::vector<std::string>& at = item.localComponents;
                              return at.size() == components.size() + 1 &&
                                     std::equal(components.begin(), components.end(), at.begin()) &&
                                     isValidName(at.back()) && folder.itemStatus(at.back()).has_value();
                          }));
    }

    // The recorded folder `index`, open as `folder`: as its own record claims it, or, where that proves
    // nothing, the download's when it holds an item that its own record proves the download's. A removal
    // cut short changed the folder's time when it took some of what the folder held, which no record saw;
    // what is left in it still shows what the download recorded of it, and a folder of someone else's at
    // the name holds nothing that does.
    Claim claimFolder(const LocalFolder& folder, std::size_t index) const {
        const Claim verdict = owner.claim(ItemRecord::ofEntry(manifest, index), owner.identityOf(folder.fd()),
                                          place, folder.fd());
        return verdict == Claim::unproven && holdsProvenItem(folder, manifest.entries[index].localComponents)
                   ? Claim::ours
                   : verdict;
    }

    bool holdsProvenItem(const LocalFolder& folder, const std::vector<std::string>& components) const {
        const auto listed = children.find(components);
        if (listed == children.end()) {
            return false;
        }
        for (const std::size_t index : listed->second) {
            const DownloadManifest::Entry& entry = manifest.entries[index];
            const std::string& name = entry.localComponents.back();
            if (!entry.identity || !isValidName(name)) {
                continue;
            }
            try {
                const std::optional<struct stat> status = folder.itemStatus(name);
                if (!status) {
                    continue;
                }
                if (entry.kind == RemoteEntryKind::directory) {
                    if (S_ISDIR(status->st_mode) &&
                        claimFolder(folder.openFolder(name), index) == Claim::ours) {
                        return true;
                    }
                } else if (S_ISREG(status->st_mode)) {
                    const FileDescriptor item = folder.openItem(name);
                    if (owner.claim(ItemRecord::ofEntry(manifest, index), owner.identityOf(item.get()), place,
                                    item.get()) == Claim::ours) {
                        return true;
                    }
                }
            } catch (const std::system_error&) {
                // Gone or changed meanwhile: it proves nothing.
            }
        }
        return false;
    }
};

ItemOwnership::Outcome ItemOwnership::removePayload(const DownloadManifest& manifest,
                                                    const LocalFolder& folder, std::string_view name,
                                                    const LocalFolder& staging, Place place) const {
    if (manifest.entries.empty()) {
        return folder.itemStatus(name) ? Outcome::kept : Outcome::absent;
    }
    const DownloadManifest::Entry& root = manifest.entries.front();
    if (root.kind != RemoteEntryKind::directory) {
        return removeRecordedFile(folder, name, staging, ItemRecord::ofEntry(manifest, 0), place);
    }
    PayloadRemoval removal(*this, manifest, staging, place);
    const Outcome outcome = removal.removeFolder(folder, std::string(name), 0);
    if (removal.kept > 0) {
        logger_.notice(keptPartialLogLine(jobID_, name, removal.kept));
    }
    if (outcome == Outcome::unproven && removal.unproven > 0) {
        logger_.notice(
            "Partial download kept with items that nothing proves the download's job=" + jobID_.uuidString() +
            " item=" + std::string(name) + " unproven=" + std::to_string(removal.unproven));
    }
    return outcome;
}

void ItemOwnership::noteLeftBeside(std::string_view item, std::string_view savedAs) const {
    logger_.notice("Download saves an item beside a changed partial item job=" + jobID_.uuidString() +
                   " item=" + std::string(item) + " savedAs=" + std::string(savedAs) +
                   " reason=it does not show what the download recorded of it");
}

void ItemOwnership::noteGone(std::string_view item) const {
    logger_.notice("Download makes again a partial item that is gone job=" + jobID_.uuidString() +
                   " item=" + std::string(item));
}

bool ItemOwnership::moveBack(const LocalFolder& folder, std::string_view name, const LocalFolder& target,
                             std::string_view targetName) const {
    const int result = folder.renameWhereFree(name, target, targetName);
    if (result == 0) {
        return true;
    }
    logger_.notice("Item kept in a staging folder job=" + jobID_.uuidString() + " item=" + std::string(name) +
                   " name=" + std::string(targetName) + " reason=" + std::strerror(result));
    return false;
}

namespace {

// Whether `name` is `prefix`, or `prefix`, a space and a number from 2 on.
bool isNumberedName(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) {
        return false;
    }
    std::string_view rest = name.substr(prefix.size());
    if (rest.empty()) {
        return true;
    }
    if (!rest.starts_with(' ')) {
        return false;
    }
    rest.remove_prefix(1);
    std::uint64_t n = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    return error == std::errc() && end == rest.data() + rest.size() && n >= 2 &&
           std::string(prefix) + " " + std::to_string(n) == name;
}

} // namespace

bool ItemOwnership::isAsideName(std::string_view name) {
    return isNumberedName(name, asidePrefix);
}

std::string ItemOwnership::freeAsideName(const LocalFolder& staging) {
    for (std::uint64_t n = 1; n <= asideNameLimit; ++n) {
        std::string name = asideName(n);
        if (!staging.itemStatus(name) && !staging.itemStatus(asideRecordName(name))) {
            return name;
        }
    }
    throwSystemError(EEXIST, "free name in staging folder");
}

std::string ItemOwnership::asideRecordName(std::string_view aside) {
    return std::string(aside) + std::string(asideRecordSuffix);
}

bool ItemOwnership::isAsideRecordName(std::string_view name) {
    if (!name.ends_with(asideRecordSuffix)) {
        return false;
    }
    const std::string_view aside = name.substr(0, name.size() - asideRecordSuffix.size());
    return isAsideName(aside) || isNumberedName(aside, olderAsidePrefix);
}

// MARK: Records of items moved aside

bool ItemOwnership::recordOrigin(const LocalFolder& folder, std::string_view name, const LocalFolder& staging,
                                 const std::string& aside) const {
    // Below the staging folder's parent, the destination folder: a path that holds when the disk comes back
    // elsewhere.
    std::optional<std::vector<std::string>> origin = placeBelow(staging.openFolder(".."), folder);
    if (!origin) {
        return false;
    }
    origin->emplace_back(name);
    const std::string text = encodeOrigin(*origin);
    const std::string record = asideRecordName(aside);
    const FolderSyncs::Mark since = syncs_->mark(staging);
    try {
        FileDescriptor fd = staging.createFile(record, O_WRONLY, asideRecordMode);
        writeAll(fd.get(), text.data(), text.size());
        syncs_->syncFile(fd.get(), since);
        fd.reset();
        syncs_->sync(staging, since);
    } catch (...) {
        staging.removeFile(record);
        throw;
    }
    return true;
}

void ItemOwnership::restoreAsideItems(const LocalFolder& staging,
                                      const std::vector<std::string>& names) const {
    for (const std::string& record : names) {
        if (!isAsideRecordName(record)) {
            continue;
        }
        const std::string aside = record.substr(0, record.size() - asideRecordSuffix.size());
        const std::optional<std::vector<std::string>> origin =
            staging.itemStatus(aside) ? readOrigin(staging, record) : std::nullopt;
        // Without its item, or cut short before anything moved, a record says nothing.
        if (!origin || restoreAsideItem(staging, aside, *origin)) {
            staging.removeFile(record);
        }
    }
}

bool ItemOwnership::restoreAsideItem(const LocalFolder& staging, const std::string& aside,
                                     const std::vector<std::string>& origin) const {
    const std::string& name = origin.back();
    std::optional<LocalFolder> folder;
    try {
        folder =
            openBelow(staging.openFolder(".."), std::vector<std::string>(origin.begin(), origin.end() - 1));
    } catch (const std::system_error& error) {
        logger_.notice("Item kept in a staging folder job=" + jobID_.uuidString() + " item=" + aside +
                       " name=" + name + " reason=" + std::strerror(error.code().value()));
        return false;
    }
    const FolderSyncs::Mark since = syncs_->mark(*folder);
    const int result = staging.renameWhereFree(aside, *folder, name);
    if (result == 0) {
        syncs_->sync(*folder, since);
        return true;
    }
    // A power loss that kept the move back in its folder but not its removal from the staging folder leaves
    // the item under both names: the one aside goes.
    if (result == EEXIST) {
        if (const std::optional<struct stat> status = folder->itemStatus(name);
            status && S_ISREG(status->st_mode)) {
            const FileDescriptor held = folder->openItem(name);
            if (removeSecondName(staging, aside, staging, held.get(), *folder, name) == Outcome::removed) {
                return true;
            }
        }
    }
    logger_.notice("Item kept in a staging folder job=" + jobID_.uuidString() + " item=" + aside +
                   " name=" + name + " reason=" + std::strerror(result));
    return false;
}

} // namespace quillmere
