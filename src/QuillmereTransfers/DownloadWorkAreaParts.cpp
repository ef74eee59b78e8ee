#include "QuillmereTransfers/DownloadError.h"
#include "QuillmereTransfers/DownloadWorkArea.h"
#include "QuillmereTransfers/StagingFolder.h"

#include <cerrno>
#include <functional>
#include <map>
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

} // namespace

bool DownloadWorkArea::holdsOnlyOwnItems(const LocalFolder& folder, std::string_view name) const {
    // The entries of each folder, so that the walk below holds open only the folders on its way down: a
    // payload may hold more folders than the process may keep open.
    std::map<Components, std::vector<std::size_t>> childrenOf;
    for (std::size_t index = 1; index < manifest_.entries.size(); ++index) {
        childrenOf[parentComponents(manifest_.entries[index])].push_back(index);
    }
    const std::function<bool(const LocalFolder&, const Components&)> holdsOwnItems =
        [&](const LocalFolder& current, const Components& components) {
            const auto found = childrenOf.find(components);
            const std::size_t expected = found == childrenOf.end() ? 0 : found->second.size();
            if (current.names().size() != expected) {
                return false; // something that is no entry's, or an entry's item gone
            }
            if (found == childrenOf.end()) {
                return true;
            }
            for (const std::size_t index : found->second) {
                const DownloadManifest::Entry& entry = manifest_.entries[index];
                const std::string& itemName = entry.localComponents.back();
                const std::optional<struct stat> status = current.itemStatus(itemName);
                if (!status) {
                    return false;
                }
                FileDescriptor item;
                try {
                    item = current.openItem(itemName);
                } catch (const std::system_error&) {
                    return false; // a link, or gone
                }
                if (!isOwnItem(index, owner_.identityOf(item.get()), item.get())) {
                    return false;
                }
                if (entry.kind == RemoteEntryKind::directory) {
                    if (!S_ISDIR(status->st_mode) ||
                        !holdsOwnItems(current.openFolder(itemName), entry.localComponents)) {
                        return false;
                    }
                } else if (!S_ISREG(status->st_mode) ||
                           (entry.complete &&
                            (!entry.version ||
                             static_cast<std::uint64_t>(status->st_size) != entry.version->byteCount))) {
                    return false;
                }
            }
            return true;
        };
    return holdsOwnItems(folder.openFolder(name), Components{});
}

std::size_t DownloadWorkArea::fillPlaceholder(const LocalFolder& sourceFolder, std::string_view sourceName,
                                              const std::string& targetName) {
    const std::optional<struct stat> sourceStatus = sourceFolder.itemStatus(sourceName);
    if (sourceStatus && !S_ISDIR(sourceStatus->st_mode)) {
        throw DownloadError::stagingChanged();
    }
    const ItemOwnership::Place sourcePlace =
        &sourceFolder == &*staging_ ? ItemOwnership::Place::staging : ItemOwnership::Place::visible;
    // The payload's folders by their components: in the placeholder, and where the move started.
    std::map<Components, LocalFolder> targets;
    std::map<Components, std::optional<LocalFolder>> sources;
    targets.emplace(Components{}, destination_.openFolder(targetName));
    sources.emplace(Components{}, folderIfThere(sourceFolder, sourceName));

    // The payload's folders are the ones made in the placeholder now, and this run's own.
    DownloadManifest::Entry& root = manifest_.entries.front();
    root.identity = owner_.identityOf(targets.at({}).fd());
    owner_.remember(targets.at({}).fd(), *root.identity);

    std::size_t fetchAgain = 0;
    for (std::size_t index = 1; index < manifest_.entries.size(); ++index) {
        DownloadManifest::Entry& entry = manifest_.entries[index];
        const Components parent = parentComponents(entry);
        const LocalFolder& target = targets.at(parent); // a folder's entry comes before its children's
        const std::optional<LocalFolder>& source = sources.at(parent);
        const std::string& name = entry.localComponents.back();

        if (entry.kind == RemoteEntryKind::directory) {
            if (const std::optional<struct stat> there = target.itemStatus(name); !there) {
                target.createFolder(name, folderMode);
            } else if (!S_ISDIR(there->st_mode)) {
                throw DownloadError::stagingChanged();
            }
            LocalFolder made = target.openFolder(name);
            entry.identity = owner_.identityOf(made.fd());
            owner_.remember(made.fd(), *entry.identity);
            targets.emplace(entry.localComponents, std::move(made));
            sources.emplace(entry.localComponents, source ? folderIfThere(*source, name) : std::nullopt);
            continue;
        }
        if (target.itemStatus(name)) {
            // Moved or fetched again there before. An unrecorded item is left to materializeEntry's rule.
            const std::optional<LocalIdentity> there = owner_.identityOf(target, name);
            if (entry.identity && there &&
                owner_.claim(entry.identity, *there, ItemOwnership::Place::visible) ==
                    ItemOwnership::Claim::notOurs) {
                throw DownloadError::stagingChanged();
            }
            continue;
        }
        if (source) {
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
                !entry.complete || (status && entry.version &&
                                    static_cast<std::uint64_t>(status->st_size) == entry.version->byteCount &&
                                    entry.durableBytes == entry.version->byteCount);
            const bool own = status && S_ISREG(status->st_mode) && current &&
                             owner_.isOurs(entry.identity, *current, sourcePlace, item.get()) && sized;
            if (own) {
                const int result = source->renameWhereFree(name, target, name);
                if (result == 0) {
                    notify(StagingStep::partMoved);
                    continue;
                }
                if (result != ENOENT) {
                    throw std::system_error(result, std::generic_category(), "move item");
                }
            }
        }
        // Not the download's, as far as anything shows, or gone: it stays, and the entry starts over.
        entry.identity.reset();
        entry.durableBytes = 0;
        entry.complete = false;
        ++fetchAgain;
    }

    // The folders the files moved into show another time now.
    for (const auto& [components, each] : targets) {
        owner_.rememberChange(each.fd());
    }
    // The folders the move emptied go, deepest first; any that hold something else stay with it.
    targets.clear();
    for (std::size_t index = manifest_.entries.size(); index-- > 1;) {
        const DownloadManifest::Entry& entry = manifest_.entries[index];
        if (entry.kind != RemoteEntryKind::directory) {
            continue;
        }
        sources.erase(entry.localComponents);
        if (const std::optional<LocalFolder>& parent = sources.at(parentComponents(entry))) {
            ItemOwnership::removeEmptyFolder(*parent, entry.localComponents.back());
        }
    }
    sources.clear();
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

void DownloadWorkArea::finishFilling() {
    const std::string target = manifest_.placeholder->name;
    const std::optional<struct stat> status = destination_.itemStatus(target);
    std::size_t fetchAgain = 0;
    if (status && S_ISDIR(status->st_mode)) {
        const auto [sourceFolder, sourceName] =
            StagingFolder::placeholderSource(manifest_, destination_, *staging_);
        fetchAgain = fillPlaceholder(*sourceFolder, sourceName, target);
    }
    // Only a publication goes on in its placeholder: a payload moved into the destination folder by parts
    // is at its temporary name already, where what is to be fetched again is made.
    const bool publication = manifest_.temporaryName && *manifest_.temporaryName != target;
    if (fetchAgain == 0 || !publication) {
        manifest_.placeholder.reset();
    }
    save();
}

std::optional<URL> DownloadWorkArea::finishPublicationByParts() {
    const auto [sourceFolder, sourceName] =
        StagingFolder::placeholderSource(manifest_, destination_, *staging_);
    const std::string target = manifest_.placeholder->name;
    if (fillPlaceholder(*sourceFolder, sourceName, target) > 0) {
        save();
        return std::nullopt;
    }
    manifest_.placeholder.reset();
    return recordPublication(destinationURL_.appendingPathComponent(target), *sourceFolder);
}

} // namespace quillmere
