#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/RemotePath.h"
#include "QuillmereCore/Unicode.h"
#include "QuillmereTransfers/Disk/ChangedFolders.h"
#include "QuillmereTransfers/Disk/DestinationPublicationError.h"
#include "QuillmereTransfers/Disk/KeepBothPublisher.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadWorkArea.h"
#include "QuillmereTransfers/Job/DownloadError.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

namespace quillmere {

namespace {

constexpr mode_t folderMode = 0755;
constexpr mode_t fileMode = 0644;

bool isDirectlyBelow(const std::vector<std::string>& components, const std::vector<std::string>& folder) {
    return components.size() == folder.size() + 1 &&
           std::equal(folder.begin(), folder.end(), components.begin());
}

std::string joinedComponents(const std::vector<std::string>& components) {
    std::string path;
    for (const std::string& component : components) {
        path += (path.empty() ? "" : "/") + component;
    }
    return path;
}

} // namespace

bool DownloadWorkArea::materializeEntry(std::size_t index) {
    ChangedFolders changedFolders(*syncs_, since_);
    const Materialized outcome = materialize(index, changedFolders);
    if (outcome == Materialized::found) {
        return false;
    }
    if (outcome == Materialized::setAside) {
        save();
        makeSetAside({index});
        return true;
    }
    syncMadeItems(changedFolders, {index}, nullptr);
    return true;
}

void DownloadWorkArea::syncMadeItems(ChangedFolders& changedFolders, const std::vector<std::size_t>& made,
                                     const LocalFolder* syncedNext) {
    try {
        changedFolders.sync(destination_, syncedNext);
    } catch (...) {
        // The failed sync may have dropped the new names, and no later sync saves them: the items are made
        // again (materialize) before anything records them.
        forgetUnsynced(made, {});
        throw;
    }
}

void DownloadWorkArea::forgetUnsynced(const std::vector<std::size_t>& made,
                                      std::map<std::vector<std::string>, ItemSeal> folderSeals) {
    for (const std::size_t index : made) {
        manifest_.entries[index].identity.reset();
        manifest_.entries[index].seal.reset();
    }
    changedFolderSeals_ = std::move(folderSeals);
}

DownloadWorkArea::Materialized DownloadWorkArea::materialize(std::size_t index,
                                                             ChangedFolders& changedFolders) {
    DownloadManifest::Entry& entry = manifest_.entries.at(index);
    const bool isFolder = entry.kind == RemoteEntryKind::directory;
    auto [parent, name] = parentOf(index);
    const std::optional<struct stat> existing = parent.itemStatus(name);

    if (entry.identity && !existing) {
        // Deleted or moved out by another hand: nothing of it is left to take or to set aside. The payload
        // itself gone is the partial download gone; below it, the entry is made again at its name and
        // fetched whole, once a save records that nothing proves an item there any more.
        if (index == 0) {
            throw DownloadError::stagingChanged();
        }
        owner_.noteGone(joinedComponents(entry.localComponents));
        forgetItems(index);
        return Materialized::setAside;
    }
    if (entry.identity) {
        if (isFolder ? !S_ISDIR(existing->st_mode) : !S_ISREG(existing->st_mode)) {
            return setAside(index, parent, DownloadError::stagingChanged());
        }
        const FileDescriptor item = parent.openItem(name);
        const LocalIdentity current = owner_.identityOf(item.get());
        // A complete file in the folder being filled moved there before a restart, when it was proven. It
        // is only read for its size from here on: it need not be proven again, but is not taken for one
        // this run made either.
        const ItemOwnership::Judgement judgement =
            owner_.judge(ItemRecord::ofEntry(manifest_, index), current, payloadPlace(), item.get());
        const ItemOwnership::Claim claim = judgement.claim;
        const bool movedIn = isFilling() && entry.kind == RemoteEntryKind::file && entry.complete &&
                             claim == ItemOwnership::Claim::unproven && !judgement.bytesChanged;
        if (!movedIn && claim != ItemOwnership::Claim::ours) {
            // Whatever tells it (its bytes, its identity), an item that shows what the download never wrote
            // there stays as it is, alone.
            return setAside(index, parent,
                            UnprovenEntry(judgement.bytesChanged ? UnprovenItem::Why::bytesChanged
                                                                 : UnprovenItem::Why::notAsRecorded));
        }
        if (entry.kind == RemoteEntryKind::file && entry.complete) {
            if (!entry.isCompleteAt(static_cast<std::uint64_t>(existing->st_size))) {
                // Longer than all the download wrote: another hand added to it.
                return setAside(index, parent, DownloadError::stagingChanged());
            }
        }
        if (claim == ItemOwnership::Claim::ours && !entry.identity->matches(current)) {
            // Numbered anew by a remount: the number it shows now is the
            // one later steps compare, recorded with the next save.
            entry.identity = current;
            identitiesRenewed_ = true;
        }
        return Materialized::found;
    }

    if (existing) {
        // Left by an earlier run that stopped before recording it, at a name the manifest announced: only an
        // empty item of the right kind is ours. Its name may be one that a failed sync of this folder
        // dropped, which no later sync of the folder saves: it is made anew, so that the sync below covers
        // it before its identity is recorded.
        const ItemOwnership::Outcome removed = isFolder ? ItemOwnership::removeEmptyFolder(parent, name)
                                               : entry.kind == RemoteEntryKind::file
                                                   ? owner_.removeEmptyFile(parent, name, *stagingFolder_)
                                                   : ItemOwnership::Outcome::kept;
        if (removed == ItemOwnership::Outcome::kept || removed == ItemOwnership::Outcome::unproven) {
            return setAside(index, parent, DownloadError::stagingChanged());
        }
    }
    try {
        if (isFolder) {
            parent.createFolder(name, folderMode);
            const LocalFolder made = parent.openFolder(name);
            entry.identity = owner_.identityOf(made.fd());
            markOwnItem(index, made.fd());
            sealItem(index, made.fd());
        } else {
            // Read and written: the seal reads what the file holds.
            const FileDescriptor made = parent.createFile(name, O_RDWR, fileMode);
            entry.identity = owner_.identityOf(made.get());
            markOwnItem(index, made.get());
            // Until a checkpoint records what it holds, the empty file is told by its seal.
            sealItem(index, made.get());
        }
    } catch (const std::system_error& error) {
        // The payload's own name is this code's; a child's comes from the server.
        if (index != 0 && parent.refusesName(error.code().value())) {
            throw DestinationPublicationError::nameRefused(name, error.code().value());
        }
        throw;
    }
    // The folder it was made in shows another time now.
    owner_.rememberChange(parent.fd());
    noteFolderChanged(index, parent.fd());
    // The new item's name must be durable before its identity is recorded.
    changedFolders.add(std::move(parent));
    return Materialized::made;
}

template <typename Error>
DownloadWorkArea::Materialized DownloadWorkArea::setAside(std::size_t index, const LocalFolder& parent,
                                                          const Error& otherwise) {
    // Only below a payload in the destination folder: the staging folder holds nothing of another hand's,
    // and a folder being filled goes on with what it holds.
    if (index == 0 || isFilling() || payloadPlace() != ItemOwnership::Place::visible) {
        throw otherwise;
    }
    leaveItemBeside(index, parent);
    return Materialized::setAside;
}

void DownloadWorkArea::leaveItemBeside(std::size_t index, const LocalFolder& parent) {
    DownloadManifest::Entry& entry = manifest_.entries.at(index);
    const std::vector<std::string> left = entry.localComponents;
    const std::vector<std::string> folder(left.begin(), left.end() - 1);
    // Free of the folder's entries, of the items left in it before, and of anything on the disk.
    std::unordered_set<std::string> used;
    for (const DownloadManifest::Entry& sibling : manifest_.entries) {
        if (isDirectlyBelow(sibling.localComponents, folder)) {
            used.insert(unicode::foldedForComparison(sibling.localComponents.back()));
        }
    }
    for (const DownloadManifest::ChangedItem& item : manifest_.changedItems) {
        if (isDirectlyBelow(item.localComponents, folder)) {
            used.insert(unicode::foldedForComparison(item.localComponents.back()));
        }
    }
    const std::string remoteName = RemotePath::lastComponent(entry.remotePath);
    std::string fresh;
    for (std::uint64_t n = 1;; ++n) {
        if (n > KeepBothPublisher::maximumVariant) {
            throw DestinationPublicationError(DestinationPublicationError::Case::suffixExhausted);
        }
        fresh = KeepBothPublisher::candidateName(remoteName, n);
        if (!used.contains(unicode::foldedForComparison(fresh)) && !parent.itemStatus(fresh)) {
            break;
        }
    }
    manifest_.changedItems.push_back({left, entry.remotePath});
    owner_.noteLeftBeside(joinedComponents(left), fresh);
    // The entry, and everything below a folder, is fetched anew under the free name: nothing the item
    // holds is taken, written into or removed.
    forgetItems(index);
    for (DownloadManifest::Entry& moved : manifest_.entries) {
        const std::vector<std::string>& components = moved.localComponents;
        if (components.size() >= left.size() && std::equal(left.begin(), left.end(), components.begin())) {
            moved.localComponents[left.size() - 1] = fresh;
        }
    }
}

void DownloadWorkArea::forgetItems(std::size_t index) {
    const std::vector<std::string> top = manifest_.entries.at(index).localComponents;
    for (DownloadManifest::Entry& entry : manifest_.entries) {
        const std::vector<std::string>& components = entry.localComponents;
        if (components.size() < top.size() || !std::equal(top.begin(), top.end(), components.begin())) {
            continue;
        }
        entry.identity.reset();
        entry.seal.reset();
        entry.durableBytes = 0;
        entry.durableSample.reset();
        entry.durableDigest = {};
        entry.leftStamp.reset();
        if (entry.kind == RemoteEntryKind::file) {
            entry.complete = false;
        }
    }
}

void DownloadWorkArea::makeSetAside(std::vector<std::size_t> indices) {
    // The names were announced by the caller's save. Another item may take one meanwhile: that entry moves
    // on to the next free name, announced with this round's save, and is made in the next round.
    while (!indices.empty()) {
        ChangedFolders changedFolders(*syncs_, since_);
        std::vector<std::size_t> made;
        std::vector<std::size_t> again;
        const std::map<std::vector<std::string>, ItemSeal> folderSeals = changedFolderSeals_;
        try {
            for (const std::size_t index : indices) {
                (materialize(index, changedFolders) == Materialized::made ? made : again).push_back(index);
            }
        } catch (...) {
            forgetUnsynced(made, folderSeals);
            throw;
        }
        if (!made.empty()) {
            syncMadeItems(changedFolders, made, &*stagingFolder_);
        }
        save();
        if (!made.empty()) {
            notify(StagingStep::itemsCreated);
        }
        indices = std::move(again);
    }
}

void DownloadWorkArea::materializeRange(std::size_t first, std::size_t end) {
    ChangedFolders changedFolders(*syncs_, since_);
    std::vector<std::size_t> made;
    const std::map<std::vector<std::string>, ItemSeal> folderSeals = changedFolderSeals_;
    std::vector<std::size_t> setAsideNow;
    try {
        for (std::size_t index = first; index < end; ++index) {
            const Materialized outcome = materialize(index, changedFolders);
            if (outcome == Materialized::made) {
                made.push_back(index);
            } else if (outcome == Materialized::setAside) {
                setAsideNow.push_back(index);
            }
        }
    } catch (...) {
        forgetUnsynced(made, folderSeals);
        throw;
    }
    if (!made.empty()) {
        // The save syncs the staging folder, where a payload is made.
        syncMadeItems(changedFolders, made, &*stagingFolder_);
    }
    if (!made.empty() || !setAsideNow.empty()) {
        save();
    }
    if (!made.empty()) {
        notify(StagingStep::itemsCreated);
    }
    makeSetAside(std::move(setAsideNow));
}

bool DownloadWorkArea::materializeMissing(const std::optional<std::string>& temporaryName, NewFiles newFiles,
                                          const ItemsMade& itemsMade) {
    std::vector<std::size_t> indices;
    indices.reserve(manifest_.entries.size());
    for (std::size_t index = 0; index < manifest_.entries.size(); ++index) {
        const DownloadManifest::Entry& entry = manifest_.entries[index];
        // A file yet to be made is made when its copy comes (materializeFiles): on a slow disk, making a
        // large folder's files takes minutes that its first bytes need not wait for. The payload itself is
        // always made here.
        const bool deferred = newFiles == NewFiles::whenCopied && index != 0 &&
                              entry.kind == RemoteEntryKind::file && !entry.identity && !entry.complete;
        if (!deferred) {
            indices.push_back(index);
        }
    }
    return materializeLevels(indices, temporaryName, itemsMade);
}

void DownloadWorkArea::materializeFiles(const std::vector<std::size_t>& indices) {
    std::vector<std::size_t> files;
    for (const std::size_t index : indices) {
        if (manifest_.entries.at(index).kind == RemoteEntryKind::file) {
            files.push_back(index);
        }
    }
    materializeLevels(files, std::nullopt, {});
}

bool DownloadWorkArea::materializeLevels(const std::vector<std::size_t>& indices,
                                         const std::optional<std::string>& temporaryName,
                                         const ItemsMade& itemsMade) {
    bool nameSaved = false;
    std::vector<std::vector<std::size_t>> levels;
    std::size_t toMake = 0;
    for (const std::size_t index : indices) {
        const DownloadManifest::Entry& entry = manifest_.entries.at(index);
        const std::size_t depth = entry.localComponents.size();
        if (levels.size() <= depth) {
            levels.resize(depth + 1);
        }
        levels[depth].push_back(index);
        toMake += entry.identity ? 0 : 1;
    }
    std::size_t madeSoFar = 0;
    // Items whose names the disk refuses, with everything below them: the rest downloads without them.
    std::vector<std::vector<std::string>> refused;
    const auto isRefused = [&](const DownloadManifest::Entry& entry) {
        return std::any_of(refused.begin(), refused.end(), [&](const std::vector<std::string>& top) {
            return entry.localComponents.size() >= top.size() &&
                   std::equal(top.begin(), top.end(), entry.localComponents.begin());
        });
    };
    for (std::size_t depth = 0; depth < levels.size(); ++depth) {
        ChangedFolders changedFolders(*syncs_, since_);
        std::vector<std::size_t> made;
        std::vector<std::size_t> setAsideNow;
        const std::map<std::vector<std::string>, ItemSeal> folderSeals = changedFolderSeals_;
        try {
            for (const std::size_t index : levels[depth]) {
                if (isRefused(manifest_.entries[index])) {
                    continue;
                }
                try {
                    const Materialized outcome = materialize(index, changedFolders);
                    if (outcome == Materialized::setAside) {
                        setAsideNow.push_back(index);
                    } else if (outcome == Materialized::made) {
                        made.push_back(index);
                        if (itemsMade) {
                            itemsMade(++madeSoFar, toMake);
                        }
                    }
                } catch (const DestinationPublicationError& error) {
                    if (error.errorCase() != DestinationPublicationError::Case::nameRefused) {
                        throw;
                    }
                    refused.push_back(manifest_.entries[index].localComponents);
                    manifest_.refused.push_back(manifest_.entries[index].remotePath);
                }
            }
        } catch (...) {
            // Whoever saves the manifest next, on any exit, records nothing that no sync covered: the items
            // made so far are made again, announced, before they are recorded.
            forgetUnsynced(made, folderSeals);
            throw;
        }
        if (!made.empty()) {
            // The save syncs the staging folder, where a payload is made.
            syncMadeItems(changedFolders, made, &*stagingFolder_);
            // Only with the last level: the name moves the payload's place, as the manifest tells it.
            if (temporaryName && depth + 1 == levels.size()) {
                manifest_.temporaryName = temporaryName;
                nameSaved = true;
            }
            save();
            notify(StagingStep::itemsCreated);
        } else if (!setAsideNow.empty()) {
            save(); // announces the names the entries set aside take
        }
        makeSetAside(std::move(setAsideNow));
    }
    if (!refused.empty()) {
        std::erase_if(manifest_.entries, isRefused);
        save();
    }
    if (identitiesRenewed_) {
        save();
        identitiesRenewed_ = false;
    }
    return nameSaved;
}

void DownloadWorkArea::leaveOutMissing(std::vector<std::size_t> indices) {
    // Only what is proven is removed: kept bytes still read are awaited.
    const KeptBytesCheck::Settled settled(owner_.keptBytesCheck());
    if (indices.empty()) {
        return;
    }
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    // What each one was, and where its local item is, while the entries still say.
    struct LeftOut {
        std::vector<std::string> components;
        RemoteEntryKind kind;
        ItemRecord record;
        std::optional<std::pair<LocalFolder, std::string>> place;
    };
    std::vector<LeftOut> leftOut;
    for (const std::size_t index : indices) {
        const DownloadManifest::Entry& entry = manifest_.entries.at(index);
        if (entry.localComponents.empty()) {
            throw std::invalid_argument("the root of a download is never left out");
        }
        if (std::find(manifest_.missing.begin(), manifest_.missing.end(), entry.remotePath) ==
            manifest_.missing.end()) {
            manifest_.missing.push_back(entry.remotePath);
        }
        // An entry without an identity has no item of its own yet, or one a crash left unrecorded, which the
        // name it was announced at does not prove: that one stays.
        leftOut.push_back({entry.localComponents, entry.kind, ItemRecord::ofEntry(manifest_, index),
                           entry.identity ? std::optional(parentOf(index)) : std::nullopt});
    }
    std::erase_if(manifest_.entries, [&](const DownloadManifest::Entry& entry) {
        return std::any_of(leftOut.begin(), leftOut.end(), [&](const LeftOut& top) {
            return entry.localComponents.size() >= top.components.size() &&
                   std::equal(top.components.begin(), top.components.end(), entry.localComponents.begin());
        });
    });
    // The local items go once the manifest no longer names them: a crash in between leaves an item that is
    // no entry's, which publication leaves behind, never an entry without its item.
    save();
    for (const LeftOut& item : leftOut) {
        if (!item.place) {
            continue;
        }
        const auto& [parent, name] = *item.place;
        if (item.kind == RemoteEntryKind::directory) {
            ItemOwnership::removeEmptyFolder(parent, name);
        } else {
            owner_.removeRecordedFile(parent, name, *stagingFolder_, item.record, payloadPlace());
        }
    }
}

} // namespace quillmere
