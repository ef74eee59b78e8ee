#include "QuillmereTransfers/DownloadError.h"
#include "QuillmereTransfers/DownloadWorkArea.h"
#include "QuillmereTransfers/StagingFolder.h"

#include <cerrno>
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
    std::map<Components, LocalFolder> folders;
    std::map<Components, std::size_t> children;
    folders.emplace(Components{}, folder.openFolder(name));
    for (std::size_t index = 1; index < manifest_.entries.size(); ++index) {
        const DownloadManifest::Entry& entry = manifest_.entries[index];
        const auto parent = folders.find(parentComponents(entry));
        if (parent == folders.end()) {
            return false;
        }
        ++children[parent->first];
        const std::string& itemName = entry.localComponents.back();
        const std::optional<struct stat> status = parent->second.itemStatus(itemName);
        std::optional<LocalIdentity> current;
        try {
            current = owner_.identityOf(parent->second, itemName);
        } catch (const DownloadError&) {
            return false; // a link
        }
        if (!status || !current || !isOwnItem(index, *current)) {
            return false;
        }
        if (entry.kind == RemoteEntryKind::directory) {
            if (!S_ISDIR(status->st_mode)) {
                return false;
            }
            folders.emplace(entry.localComponents, parent->second.openFolder(itemName));
        } else if (!S_ISREG(status->st_mode) ||
                   (entry.complete && (!entry.version || static_cast<std::uint64_t>(status->st_size) !=
                                                             entry.version->byteCount))) {
            return false;
        }
    }
    for (const auto& [components, each] : folders) {
        if (each.names().size() != children[components]) {
            return false; // something that is no entry's
        }
    }
    return true;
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
    owner_.remember(destination_, targetName, *root.identity);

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
            owner_.remember(target, name, *entry.identity);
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
            try {
                current = owner_.identityOf(*source, name);
            } catch (const DownloadError&) {
                current.reset(); // a link stands there
            }
            const bool sized =
                !entry.complete || (status && entry.version &&
                                    static_cast<std::uint64_t>(status->st_size) == entry.version->byteCount &&
                                    entry.durableBytes == entry.version->byteCount);
            const bool own = status && S_ISREG(status->st_mode) && current &&
                             owner_.isOurs(entry.identity, *current, sourcePlace) && sized;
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
