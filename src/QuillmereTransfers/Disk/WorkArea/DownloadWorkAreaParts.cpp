#include "QuillmereTransfers/Disk/WorkArea/DownloadWorkArea.h"
#include "QuillmereTransfers/Disk/WorkArea/StagingFolder.h"
#include "QuillmereTransfers/Job/DownloadError.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <system_error>

// A folder payload moved item by item: where folders lose what they hold when renamed, and wherever the
// payload holds anything that is not the download's own.
namespace quillmere {

namespace {

constexpr mode_t folderMode = 0755;

using Components = std::vector<std::string>;

Components parentComponents(const DownloadManifest::Entry& entry) {
    return Components(entry.localComponents.begin(), entry.localComponents.end() - 1);
}

std::optional<LocalFolder> folderIfThere(const LocalFolder& parent, std::string_view name) {
    const std::optional<struct stat> status = parent.itemStatus(name);
    if (!status || !S_ISDIR(status->st_mode)) {
        return std::nullopt;
    }
    return parent.openFolder(name);
}

// How many items are below `folder`, at any depth.
std::size_t itemsBelow(const LocalFolder& folder) {
    std::size_t count = 0;
    for (const std::string& name : folder.names()) {
        ++count;
        if (const std::optional<LocalFolder> inner = folderIfThere(folder, name)) {
            count += itemsBelow(*inner);
        }
    }
    return count;
}

// The entries of each folder of the payload, by the folder's components, in the manifest's order.
std::map<Components, std::vector<std::size_t>> entriesByFolder(const DownloadManifest& manifest) {
    std::map<Components, std::vector<std::size_t>> childrenOf;
    for (std::size_t index = 1; index < manifest.entries.size(); ++index) {
        childrenOf[parentComponents(manifest.entries[index])].push_back(index);
    }
    return childrenOf;
}

} // namespace

bool DownloadWorkArea::holdsOnlyOwnItems(const LocalFolder& folder, std::string_view name) const {
    return holdsEntriesOnly(folder, name, true,
                            [this](std::size_t index, const LocalIdentity& current, int item) {
                                return isOwnItem(index, current, item);
                            });
}

bool DownloadWorkArea::holdsEntriesOnly(const LocalFolder& folder, std::string_view name, bool everyEntry,
                                        const ItemCheck& accepts) const {
    // The entries of each folder, so that the walk below holds open only the folders on its way down: a
    // payload may hold more folders than the process may keep open.
    const std::map<Components, std::vector<std::size_t>> childrenOf = entriesByFolder(manifest_);
    const std::function<bool(const LocalFolder&, const Components&)> holdsEntries =
        [&](const LocalFolder& current, const Components& components) {
            const auto found = childrenOf.find(components);
            const std::vector<std::size_t> none;
            const std::vector<std::size_t>& children = found == childrenOf.end() ? none : found->second;
            std::set<std::string> names;
            for (const std::size_t index : children) {
                names.insert(manifest_.entries[index].localComponents.back());
            }
            const std::vector<std::string> present = current.names();
            if (everyEntry && present.size() != names.size()) {
                return false; // something that is no entry's, or an entry's item gone
            }
            if (!std::all_of(present.begin(), present.end(),
                             [&](const std::string& each) { return names.contains(each); })) {
                return false; // something that is no entry's
            }
            for (const std::size_t index : children) {
                const DownloadManifest::Entry& entry = manifest_.entries[index];
                const std::string& itemName = entry.localComponents.back();
                const std::optional<struct stat> status = current.itemStatus(itemName);
                if (!status) {
                    if (everyEntry) {
                        return false;
                    }
                    continue;
                }
                FileDescriptor item;
                try {
                    item = current.openItem(itemName);
                } catch (const std::system_error&) {
                    return false; // a link, or gone
                }
                if (!accepts(index, owner_.identityOf(item.get()), item.get())) {
                    return false;
                }
                if (entry.kind == RemoteEntryKind::directory) {
                    if (!S_ISDIR(status->st_mode) ||
                        !holdsEntries(current.openFolder(itemName), entry.localComponents)) {
                        return false;
                    }
                } else if (!S_ISREG(status->st_mode) ||
                           (entry.complete &&
                            !entry.isCompleteAt(static_cast<std::uint64_t>(status->st_size)))) {
                    return false;
                }
            }
            return true;
        };
    return holdsEntries(folder.openFolder(name), Components{});
}

bool DownloadWorkArea::moveIntoPlaceholder(const LocalFolder& target,
                                           const std::optional<LocalFolder>& source, std::size_t index,
                                           ItemOwnership::Place sourcePlace) {
    const DownloadManifest::Entry& entry = manifest_.entries[index];
    const std::string& name = entry.localComponents.back();
    if (target.itemStatus(name)) {
        // Moved or fetched again there before. An unrecorded item is left to materializeEntry's rule.
        const std::optional<LocalIdentity> there = owner_.identityOf(target, name);
        if (entry.identity && there &&
            owner_.claim(ItemRecord::ofEntry(manifest_, index), *there, ItemOwnership::Place::visible, -1) ==
                ItemOwnership::Claim::notOurs) {
            throw DownloadError::stagingChanged();
        }
        return true;
    }
    if (!source) {
        return false;
    }
    const std::optional<struct stat> status = source->itemStatus(name);
    std::optional<LocalIdentity> current;
    FileDescriptor item;
    try {
        item = source->openItem(name);
        current = owner_.identityOf(item.get());
    } catch (const std::system_error&) {
        current.reset(); // a link stands there, or nothing
    }
    const bool sized =
        !entry.complete || (status && entry.isCompleteAt(static_cast<std::uint64_t>(status->st_size)));
    const bool own =
        status && S_ISREG(status->st_mode) && current &&
        owner_.isOurs(ItemRecord::ofEntry(manifest_, index), *current, sourcePlace, item.get()) && sized;
    if (!own) {
        return false;
    }
    const int result = source->renameWhereFree(name, target, name);
    if (result == 0) {
        notify(StagingStep::partMoved);
        return true;
    }
    if (result != ENOENT) {
        throw std::system_error(result, std::generic_category(), "move item");
    }
    return false;
}

std::size_t DownloadWorkArea::fillPlaceholder(const LocalFolder& sourceFolder, std::string_view sourceName,
                                              const std::string& targetName) {
    const std::optional<struct stat> sourceStatus = sourceFolder.itemStatus(sourceName);
    if (sourceStatus && !S_ISDIR(sourceStatus->st_mode)) {
        throw DownloadError::stagingChanged();
    }
    const ItemOwnership::Place sourcePlace =
        &sourceFolder == &*stagingFolder_ ? ItemOwnership::Place::staging : ItemOwnership::Place::visible;
    // The walk below holds open only the folders on its way down, in the placeholder and where the move
    // started: a payload may hold more folders than the process may keep open.
    const std::map<Components, std::vector<std::size_t>> childrenOf = entriesByFolder(manifest_);
    std::size_t fetchAgain = 0;

    // Moves the files of the folder `components` from `source` (where the move started, when it is there)
    // into `target`, and makes its folders there.
    const std::function<void(const LocalFolder&, const std::optional<LocalFolder>&, const Components&)> fill =
        [&](const LocalFolder& target, const std::optional<LocalFolder>& source,
            const Components& components) {
            const auto found = childrenOf.find(components);
            if (found != childrenOf.end()) {
                for (const std::size_t index : found->second) {
                    DownloadManifest::Entry& entry = manifest_.entries[index];
                    const std::string& name = entry.localComponents.back();
                    if (entry.kind != RemoteEntryKind::directory) {
                        if (!moveIntoPlaceholder(target, source, index, sourcePlace)) {
                            // Not the download's, as far as anything shows, or gone: it stays, and the entry
                            // starts over.
                            entry.identity.reset();
                            entry.durableBytes = 0;
                            entry.complete = false;
                            ++fetchAgain;
                        }
                        continue;
                    }
                    if (const std::optional<struct stat> there = target.itemStatus(name); !there) {
                        target.createFolder(name, folderMode);
                    } else if (!S_ISDIR(there->st_mode)) {
                        throw DownloadError::stagingChanged();
                    }
                    {
                        const LocalFolder made = target.openFolder(name);
                        entry.identity = owner_.identityOf(made.fd());
                        owner_.remember(made.fd(), *entry.identity);
                        fill(made, source ? folderIfThere(*source, name) : std::nullopt,
                             entry.localComponents);
                        sealItem(index, made.fd());
                    }
                    // The folder the move emptied goes; one that holds something else stays with it.
                    if (source) {
                        ItemOwnership::removeEmptyFolder(*source, name);
                    }
                }
            }
            // The folder the files moved into shows another time now.
            owner_.rememberChange(target.fd());
        };

    {
        // The payload's folders are the ones made in the placeholder now, and this run's own.
        const LocalFolder target = destination_.openFolder(targetName);
        DownloadManifest::Entry& root = manifest_.entries.front();
        root.identity = owner_.identityOf(target.fd());
        owner_.remember(target.fd(), *root.identity);
        fill(target, folderIfThere(sourceFolder, sourceName), Components{});
        sealItem(0, target.fd());
    }
    keptItems_.reset();
    if (sourceStatus &&
        ItemOwnership::removeEmptyFolder(sourceFolder, sourceName) != ItemOwnership::Outcome::removed) {
        if (const std::optional<LocalFolder> left = folderIfThere(sourceFolder, sourceName)) {
            keptItems_ = KeptItems{std::string(sourceName), itemsBelow(*left)};
        }
    }
    // Every folder the move touched, at once.
    syncFileSystem();
    return fetchAgain;
}

bool DownloadWorkArea::isAnnouncedPlaceholder(const LocalFolder& folder, const std::string& name) const {
    const LocalFolder there = folder.openFolder(name);
    if (there.isEmpty()) {
        return true;
    }
    const std::optional<LocalIdentity>& recorded = manifest_.placeholder->identity;
    const ItemOwnership::Claim claim =
        owner_.claim(ItemRecord::ofIdentity(recorded), owner_.identityOf(there.fd()),
                     ItemOwnership::Place::visible, there.fd());
    if (claim != ItemOwnership::Claim::unproven && recorded) {
        return claim == ItemOwnership::Claim::ours;
    }
    return holdsEntriesOnly(
        folder, name, false, [this](std::size_t index, const LocalIdentity& current, int item) {
            const std::optional<LocalIdentity>& identity = manifest_.entries[index].identity;
            return !identity ||
                   owner_.claim(ItemRecord::ofEntry(manifest_, index), current, ItemOwnership::Place::visible,
                                item) != ItemOwnership::Claim::notOurs;
        });
}

bool DownloadWorkArea::finishFilling() {
    const std::string target = manifest_.placeholder->name;
    const std::optional<struct stat> status = destination_.itemStatus(target);
    std::size_t fetchAgain = 0;
    if (status && S_ISDIR(status->st_mode)) {
        if (!isAnnouncedPlaceholder(destination_, target)) {
            return false;
        }
        const auto [sourceFolder, sourceName] =
            StagingFolder::placeholderSource(manifest_, destination_, *stagingFolder_);
        fetchAgain = fillPlaceholder(*sourceFolder, sourceName, target);
    }
    // Only a publication goes on in its placeholder: a payload moved into the destination folder by parts
    // is at its temporary name already, where what is to be fetched again is made. It goes on there while
    // anything is to be fetched again into it, as before the restart.
    const bool publication = manifest_.temporaryName && *manifest_.temporaryName != target;
    const bool toFetch =
        fetchAgain > 0 || std::any_of(manifest_.entries.begin(), manifest_.entries.end(),
                                      [](const DownloadManifest::Entry& entry) { return !entry.complete; });
    if (!toFetch || !publication) {
        manifest_.placeholder.reset();
    }
    save();
    return true;
}

std::optional<URL> DownloadWorkArea::finishPublicationByParts() {
    const auto [sourceFolder, sourceName] =
        StagingFolder::placeholderSource(manifest_, destination_, *stagingFolder_);
    const std::string target = manifest_.placeholder->name;
    if (fillPlaceholder(*sourceFolder, sourceName, target) > 0) {
        save();
        return std::nullopt;
    }
    manifest_.placeholder.reset();
    return recordPublication(destinationURL_.appendingPathComponent(target), *sourceFolder, PlanSaved::no);
}

} // namespace quillmere
