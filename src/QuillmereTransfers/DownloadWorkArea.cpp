#include "QuillmereTransfers/DownloadWorkArea.h"

#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/Unicode.h"
#include "QuillmereTransfers/ChangedFolders.h"
#include "QuillmereTransfers/DestinationAccess.h"
#include "QuillmereTransfers/DestinationPublicationError.h"
#include "QuillmereTransfers/DownloadError.h"
#include "QuillmereTransfers/FolderSyncs.h"
#include "QuillmereTransfers/KeepBothPublisher.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace quillmere {

namespace {

// Temporary names leave room for ".partial" and a numbered variant within the file name limit.
constexpr std::size_t temporaryBaseLimit = 241;
constexpr mode_t stagingMode = 0700;
constexpr mode_t folderMode = 0755;
constexpr mode_t fileMode = 0644;

std::string stagingName(std::string_view prefix, const UUID& jobID) {
    return std::string(prefix) + jobID.uuidString() + std::string(DownloadWorkArea::stagingSuffix);
}

bool isPathError(const std::system_error& error) {
    return error.code() == std::errc::too_many_symbolic_link_levels ||
           error.code() == std::errc::not_a_directory;
}

std::string requireFileSystemPath(const URL& url) {
    std::optional<std::string> path = url.fileSystemPath();
    if (!path) {
        throw DestinationPublicationError(DestinationPublicationError::Case::invalidLocation);
    }
    return *path;
}

// The manifest's text, or nullopt when there is none. Other failures to read pass unchanged.
std::optional<std::string> readManifestText(const LocalFolder& staging) {
    FileDescriptor fd;
    try {
        fd = staging.openFile(DownloadWorkArea::manifestName, O_RDONLY);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) {
            return std::nullopt;
        }
        throw;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwSystemError(errno, "read manifest");
        }
        if (count == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

// Only what a staging folder is made of: anything else in it is not ours to delete.
bool holdsOnlyStagingItems(const LocalFolder& staging) {
    const std::vector<std::string> names = staging.names();
    return std::all_of(names.begin(), names.end(), [](const std::string& name) {
        return name == DownloadWorkArea::manifestName || name == DownloadWorkArea::manifestTemporaryName ||
               name == DownloadWorkArea::payloadName;
    });
}

void checkTemporaryName(std::string_view name) {
    KeepBothPublisher::validateFileName(name);
    if (name.starts_with('.') || !name.ends_with(DownloadWorkArea::partialExtension)) {
        throw DownloadError::stagingChanged();
    }
}

bool isTemporaryName(std::string_view name) {
    try {
        checkTemporaryName(name);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<LocalIdentity> identityIfReadable(const URL& url, const IdentityAttributes& attributes) {
    try {
        return LocalIdentity::of(url, attributes);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<LocalIdentity> identityIfReadable(const LocalFolder& folder, std::string_view name,
                                                const IdentityAttributes& attributes) {
    try {
        return LocalIdentity::ofItem(folder.fd(), name, attributes);
    } catch (...) {
        return std::nullopt;
    }
}

// Whether the item read as `current` may be the one `recorded` names (LocalIdentity::matches).
bool isRecordedItem(const std::optional<LocalIdentity>& recorded,
                    const std::optional<LocalIdentity>& current) {
    return recorded && current && recorded->matches(*current);
}

// Removes `name` in `folder` when it is another name of the file at `item`, and makes that durable: the old
// name of a move by link whose removal a crash prevented. Never the file's only name.
void removeOldName(const LocalFolder& folder, std::string_view name, const URL& item, FolderSyncs& syncs,
                   const FolderSyncs::Mark& since) {
    const std::optional<std::string> path = item.fileSystemPath();
    if (!path) {
        return;
    }
    const FileDescriptor held(::open(path->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (held && folder.removeOtherName(name, held.get())) {
        syncs.sync(folder, since);
    }
}

// Deletes the manifest's unpublished temporary item when it certainly is the payload. Returns whether an item
// that may still be the payload stays at the temporary name: one that matches the recorded identity without
// proving it, or one that could not be looked at.
bool removeTemporaryItem(const DownloadManifest& manifest, const LocalFolder& destination, FolderSyncs& syncs,
                         const FolderSyncs::Mark& since,
                         const IdentityAttributes& attributes = IdentityAttributes::fileSystem()) {
    if (manifest.publishedDestination || !manifest.temporaryName) {
        return false;
    }
    const std::string& name = *manifest.temporaryName;
    checkTemporaryName(name);
    std::optional<LocalIdentity> identity;
    try {
        const std::optional<struct stat> status = destination.itemStatus(name);
        if (!status || S_ISLNK(status->st_mode)) {
            return false; // the payload is never a link
        }
        identity = LocalIdentity::ofItem(destination.fd(), name, attributes);
    } catch (const std::exception&) {
        return true;
    }
    if (!identity) {
        return false;
    }
    if (manifest.entries.empty() || !manifest.entries.front().identity) {
        return true;
    }
    const LocalIdentity& recorded = *manifest.entries.front().identity;
    // The payload at its planned destination is published, recorded as such or not; a second name of it
    // at the temporary name is what a crash left of its move.
    if (manifest.plannedDestination &&
        isRecordedItem(recorded, identityIfReadable(*manifest.plannedDestination, attributes))) {
        removeOldName(destination, name, *manifest.plannedDestination, syncs, since);
        return false;
    }
    if (!recorded.matches(*identity)) {
        return false;
    }
    // Only an item that is certainly the payload is deleted: another one may have taken its freed inode.
    if (!recorded.proves(*identity)) {
        return true;
    }
    destination.removeItem(name);
    syncs.sync(destination, since);
    return false;
}

// Writes a staging folder's manifest durably: a complete new text replaces the old one.
void writeManifest(const LocalFolder& staging, std::string_view text, FolderSyncs& syncs,
                   const FolderSyncs::Mark& since) {
    try {
        FileDescriptor fd =
            staging.openFile(DownloadWorkArea::manifestTemporaryName, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        writeAll(fd.get(), text.data(), text.size());
        syncs.syncFile(fd.get(), since);
        fd.reset();
        staging.replace(DownloadWorkArea::manifestTemporaryName, DownloadWorkArea::manifestName);
    } catch (...) {
        staging.removeFile(DownloadWorkArea::manifestTemporaryName);
        throw;
    }
    syncs.sync(staging, since);
}

// A removal whose folder sync failed is saved only once its name changes again and a sync sees the change:
// the free `name` is taken by an empty folder, synced, and freed again (the caller syncs that). A power
// loss in between leaves an empty folder of this code's own name pattern where the job still records it.
void takeFreeFolderNameAgain(const LocalFolder& folder, std::string_view name,
                             const std::function<void()>& syncFolder) {
    try {
        folder.createFolder(name, 0700);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::file_exists) {
            return; // someone else's now
        }
        throw;
    }
    syncFolder();
    folder.removeEmptyFolder(name);
}

// The same for the manifest's free temporary name, which must never hold an item that nothing records: the
// item is made in the staging folder, recorded in the manifest as the payload, and only then linked or moved
// to the free name (exclusively: a name someone takes meanwhile stays theirs) and synced. Held open, it is
// removed again only while the name still holds it. Returns the manifest that records it.
DownloadManifest takeFreeTemporaryNameAgain(DownloadManifest manifest, const LocalFolder& staging,
                                            const LocalFolder& destination,
                                            const std::function<void()>& syncDestination, FolderSyncs& syncs,
                                            const FolderSyncs::Mark& since) {
    const std::string name = *manifest.temporaryName;
    const std::string_view payload = DownloadWorkArea::payloadName;
    const bool asFolder = manifest.entries.front().kind == RemoteEntryKind::directory;
    staging.removeItem(payload);
    FileDescriptor held;
    if (asFolder) {
        staging.createFolder(payload, 0700);
        held = staging.openItem(payload);
    } else {
        held = staging.createFile(payload, O_WRONLY, 0600);
    }
    manifest.entries.front().identity = LocalIdentity::ofItem(staging.fd(), payload);
    writeManifest(staging, encodeManifest(manifest), syncs, since);
    const int result = asFolder ? staging.renameExclusively(payload, destination, name)
                                : staging.link(payload, destination, name);
    staging.removeItem(payload);
    if (result != 0) {
        if (result == EEXIST || result == ENOTEMPTY || LocalFolder::refusesExclusiveRename(result)) {
            return manifest; // taken meanwhile, or not to be taken safely here: left alone
        }
        throw std::system_error(result, std::generic_category(), "take temporary name");
    }
    syncDestination();
    if (destination.leadsTo(name, held.get())) {
        if (asFolder) {
            destination.removeEmptyFolder(name);
        } else {
            destination.removeFile(name);
        }
    }
    return manifest;
}

// Whether the payload found at its final name is the finished download: every entry is complete and a
// file payload has the recorded size. Anything else there is not taken for it, whatever its inode.
bool isFinishedPayload(const DownloadManifest& manifest, const URL& item) {
    const bool allComplete = std::all_of(manifest.entries.begin(), manifest.entries.end(),
                                         [](const DownloadManifest::Entry& entry) { return entry.complete; });
    const std::optional<std::string> path = item.fileSystemPath();
    struct stat status {};
    if (!allComplete || !path || ::lstat(path->c_str(), &status) != 0) {
        return false;
    }
    const DownloadManifest::Entry& root = manifest.entries.front();
    if (root.kind == RemoteEntryKind::directory) {
        return S_ISDIR(status.st_mode);
    }
    return S_ISREG(status.st_mode) && root.version &&
           static_cast<std::uint64_t>(status.st_size) == root.version->byteCount &&
           root.durableBytes == root.version->byteCount;
}

// The manifest a job starts with: its root entry alone, nothing known of it yet.
DownloadManifest freshManifest(const TransferJob& job) {
    DownloadManifest manifest;
    manifest.jobID = job.id;
    manifest.remotePath = job.remotePath;
    manifest.restartEpoch = job.restartEpoch;
    DownloadManifest::Entry root;
    root.remotePath = job.remotePath;
    root.kind = job.kind.value_or(RemoteEntryKind::file);
    root.version = job.remoteVersion;
    manifest.entries.push_back(std::move(root));
    return manifest;
}

// The preferred name without leading dots, "Download" when nothing is left, cut to whole characters so
// that ".partial" and a numbered variant still fit.
std::string temporaryBaseName(std::string_view preferredFileName) {
    const std::size_t firstNonDot = preferredFileName.find_first_not_of('.');
    std::string base = firstNonDot == std::string_view::npos
                           ? std::string()
                           : std::string(preferredFileName.substr(firstNonDot));
    if (base.empty()) {
        base = "Download";
    }
    if (base.size() >= temporaryBaseLimit) {
        base = unicode::truncatedToUTF8Length(base, static_cast<long>(temporaryBaseLimit) - 1);
    }
    return base + std::string(DownloadWorkArea::partialExtension);
}

} // namespace

std::string unprovenItemLogLine(const UUID& jobID, std::string_view item) {
    return "Download started beside an unproven partial item job=" + jobID.uuidString() +
           " item=" + std::string(item) +
           " reason=device and inode match, but no inode generation or birth time proves it";
}

// MARK: Names

URL DownloadWorkArea::stagingDirectory(const UUID& jobID, const URL& destinationFolder) {
    const std::string previous = stagingName(previousPrefix, jobID);
    if (const std::optional<std::string> folder = destinationFolder.fileSystemPath()) {
        struct stat status {};
        const std::string path = *folder + "/" + previous;
        if (::lstat(path.c_str(), &status) == 0) {
            return destinationFolder.appendingPathComponent(previous, true);
        }
    }
    return destinationFolder.appendingPathComponent(stagingName(currentPrefix, jobID), true);
}

std::optional<UUID> DownloadWorkArea::stagingJobID(std::string_view name) {
    std::string_view rest;
    if (name.starts_with(currentPrefix)) {
        rest = name.substr(currentPrefix.size());
    } else if (name.starts_with(previousPrefix)) {
        rest = name.substr(previousPrefix.size());
    } else {
        return std::nullopt;
    }
    if (!rest.ends_with(stagingSuffix)) {
        return std::nullopt;
    }
    rest.remove_suffix(stagingSuffix.size());
    return UUID::parse(rest);
}

// MARK: Construction and locations

DownloadWorkArea::DownloadWorkArea(LocalFolder destination, URL destinationURL, std::string stagingName,
                                   StagingObserver observer)
    : destination_(std::move(destination)), destinationURL_(std::move(destinationURL)),
      stagingName_(std::move(stagingName)),
      directory_(destinationURL_.appendingPathComponent(stagingName_, true)), observer_(std::move(observer)) {
}

URL DownloadWorkArea::manifestURL() const {
    return directory_.appendingPathComponent(manifestName);
}

URL DownloadWorkArea::payloadURL() const {
    if (manifest_.temporaryName) {
        return destinationURL_.appendingPathComponent(*manifest_.temporaryName);
    }
    const bool isFolder =
        !manifest_.entries.empty() && manifest_.entries.front().kind == RemoteEntryKind::directory;
    return directory_.appendingPathComponent(payloadName, isFolder);
}

URL DownloadWorkArea::localURL(std::size_t index) const {
    URL url = payloadURL();
    for (const std::string& component : manifest_.entries.at(index).localComponents) {
        url = url.appendingPathComponent(component);
    }
    return url;
}

void DownloadWorkArea::syncDestination() const {
    syncs_->sync(destination_, since_);
}

void DownloadWorkArea::notify(StagingStep step) const {
    if (observer_) {
        observer_(step);
    }
}

std::pair<const LocalFolder*, std::string> DownloadWorkArea::payloadLocation() const {
    if (manifest_.temporaryName) {
        return {&destination_, *manifest_.temporaryName};
    }
    return {&*staging_, std::string(payloadName)};
}

std::pair<LocalFolder, std::string> DownloadWorkArea::parentOf(std::size_t index) const {
    const std::vector<std::string>& components = manifest_.entries.at(index).localComponents;
    auto [payloadParent, name] = payloadLocation();
    if (components.empty()) {
        return {payloadParent->duplicate(), std::move(name)};
    }
    try {
        LocalFolder folder = payloadParent->openFolder(name);
        for (std::size_t i = 0; i + 1 < components.size(); ++i) {
            folder = folder.openFolder(components[i]);
        }
        return {std::move(folder), components.back()};
    } catch (const std::system_error& error) {
        if (isPathError(error)) {
            throw DownloadError::stagingChanged();
        }
        throw;
    }
}

bool DownloadWorkArea::isOwnItem(std::size_t index, const LocalIdentity& current) const {
    const std::optional<LocalIdentity>& recorded = manifest_.entries.at(index).identity;
    if (!recorded || !recorded->matches(current)) {
        return false;
    }
    // Still in the staging folder, the payload is where nothing but this code puts items.
    return !manifest_.temporaryName || recorded->proves(current) || madeItems_->contains(*recorded);
}

void DownloadWorkArea::markOwnItem(std::size_t index) {
    madeItems_->add(*manifest_.entries.at(index).identity);
}

FileDescriptor DownloadWorkArea::openEntryFile(std::size_t index) const {
    const DownloadManifest::Entry& entry = manifest_.entries.at(index);
    if (!entry.identity) {
        throw DownloadError::stagingChanged();
    }
    auto [parent, name] = parentOf(index);
    FileDescriptor fd;
    try {
        fd = parent.openFile(name, O_RDWR);
    } catch (const std::system_error& error) {
        if (isPathError(error)) {
            throw DownloadError::stagingChanged();
        }
        throw;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        throwSystemError(errno, "fstat");
    }
    if (!S_ISREG(status.st_mode) || !isOwnItem(index, LocalIdentity::ofDescriptor(fd.get(), attributes()))) {
        throw DownloadError::stagingChanged();
    }
    return fd;
}

// MARK: Saving

std::size_t DownloadWorkArea::save() {
    return saveEncoded(encodedManifest());
}

std::string DownloadWorkArea::encodedManifest() {
    planPublicationWhenComplete();
    return encodeManifest(manifest_);
}

std::size_t DownloadWorkArea::saveEncoded(std::string text) {
    if (text == savedText_) {
        return text.size(); // on disk and durable already
    }
    writeManifest(*staging_, text, *syncs_, since_);
    const std::size_t length = text.size();
    savedText_ = std::move(text);
    return length;
}

void DownloadWorkArea::syncFileSystem() const {
    syncs_->syncFileSystem(destination_, since_);
}

void DownloadWorkArea::syncFile(int fd) const {
    syncs_->syncFile(fd, since_);
}

// MARK: Items

bool DownloadWorkArea::materializeEntry(std::size_t index) {
    ChangedFolders changedFolders(*syncs_, since_);
    if (!materialize(index, changedFolders)) {
        return false;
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
        for (const std::size_t index : made) {
            manifest_.entries[index].identity.reset();
        }
        throw;
    }
}

bool DownloadWorkArea::materialize(std::size_t index, ChangedFolders& changedFolders) {
    DownloadManifest::Entry& entry = manifest_.entries.at(index);
    const bool isFolder = entry.kind == RemoteEntryKind::directory;
    auto [parent, name] = parentOf(index);
    const std::optional<struct stat> existing = parent.itemStatus(name);

    if (entry.identity) {
        if (!existing) {
            throwSystemError(ENOENT, "local item");
        }
        const std::optional<LocalIdentity> current = LocalIdentity::ofItem(parent.fd(), name, attributes());
        if (!current || !isOwnItem(index, *current)) {
            throw DownloadError::stagingChanged();
        }
        if (isFolder ? !S_ISDIR(existing->st_mode) : !S_ISREG(existing->st_mode)) {
            throw DownloadError::stagingChanged();
        }
        if (entry.kind == RemoteEntryKind::file && entry.complete) {
            const auto size = static_cast<std::uint64_t>(existing->st_size);
            if (!entry.version || size != entry.version->byteCount || size != entry.durableBytes) {
                throw DownloadError::stagingChanged();
            }
        }
        markOwnItem(index);
        return false;
    }

    if (existing) {
        // Left by an earlier run that stopped before recording it: only an empty item of the right kind is
        // ours. Its name may be one that a failed sync of this folder dropped, which no later sync of the
        // folder saves: it is made anew, so that the sync below covers it before its identity is recorded.
        const struct stat& status = *existing;
        if (isFolder) {
            if (!S_ISDIR(status.st_mode) || !parent.removeEmptyFolder(name)) {
                throw DownloadError::stagingChanged();
            }
        } else if (entry.kind != RemoteEntryKind::file || !S_ISREG(status.st_mode) || status.st_size != 0) {
            throw DownloadError::stagingChanged();
        } else {
            parent.removeFile(name);
        }
    }
    LocalIdentity identity;
    if (isFolder) {
        parent.createFolder(name, folderMode);
        identity = LocalIdentity::ofDescriptor(parent.openFolder(name).fd(), attributes());
    } else {
        identity =
            LocalIdentity::ofDescriptor(parent.createFile(name, O_WRONLY, fileMode).get(), attributes());
    }
    // The new item's name must be durable before its identity is recorded.
    changedFolders.add(std::move(parent));
    entry.identity = identity;
    markOwnItem(index);
    return true;
}

void DownloadWorkArea::materializeRange(std::size_t first, std::size_t end) {
    ChangedFolders changedFolders(*syncs_, since_);
    std::vector<std::size_t> made;
    for (std::size_t index = first; index < end; ++index) {
        if (materialize(index, changedFolders)) {
            made.push_back(index);
        }
    }
    if (!made.empty()) {
        // The save syncs the staging folder, where a payload is made.
        syncMadeItems(changedFolders, made, &*staging_);
        save();
        notify(StagingStep::itemsCreated);
    }
}

bool DownloadWorkArea::materializeMissing(const std::optional<std::string>& temporaryName) {
    bool nameSaved = false;
    std::vector<std::vector<std::size_t>> levels;
    for (std::size_t index = 0; index < manifest_.entries.size(); ++index) {
        const std::size_t depth = manifest_.entries[index].localComponents.size();
        if (levels.size() <= depth) {
            levels.resize(depth + 1);
        }
        levels[depth].push_back(index);
    }
    for (std::size_t depth = 0; depth < levels.size(); ++depth) {
        ChangedFolders changedFolders(*syncs_, since_);
        std::vector<std::size_t> made;
        for (const std::size_t index : levels[depth]) {
            if (materialize(index, changedFolders)) {
                made.push_back(index);
            }
        }
        if (!made.empty()) {
            // The save syncs the staging folder, where a payload is made.
            syncMadeItems(changedFolders, made, &*staging_);
            // Only with the last level: the name moves the payload's place, as the manifest tells it.
            if (temporaryName && depth + 1 == levels.size()) {
                manifest_.temporaryName = temporaryName;
                nameSaved = true;
            }
            save();
            notify(StagingStep::itemsCreated);
        }
    }
    return nameSaved;
}

void DownloadWorkArea::reset() {
    savedText_.clear();
    destination_.removeItem(stagingName_);
    destination_.createFolder(stagingName_, stagingMode);
    staging_ = destination_.openFolder(stagingName_);
    syncDestination();
}

// MARK: Preparing

DownloadWorkArea DownloadWorkArea::prepare(const TransferJob& job, const URL& destinationFolder,
                                           StagingObserver observer, std::shared_ptr<FolderSyncs> syncs,
                                           std::shared_ptr<MadeItems> madeItems, ExclusiveRenames renames) {
    LocalFolder destination = LocalFolder::open(requireFileSystemPath(destinationFolder));
    const std::string name = stagingDirectory(job.id, destinationFolder).lastPathComponent();
    DownloadWorkArea work(std::move(destination), destinationFolder, name, std::move(observer));
    work.preferredFileName_ = job.destination.preferredFileName;
    work.syncs_ = syncs ? std::move(syncs) : std::make_shared<FolderSyncs>();
    work.since_ = work.syncs_->mark(work.destination_);
    work.renames_ = renames;
    work.madeItems_ = madeItems ? std::move(madeItems) : std::make_shared<MadeItems>();
    const LocalFolder& dest = work.destination_;
    const IdentityAttributes& identities = work.attributes();

    // 1. The staging folder itself. Its entry becomes durable with the payload's move into the same
    // destination folder, whose sync comes before anything outside the staging folder depends on it: lost
    // in a crash before then, the folder takes nothing with it that a later preparation would miss.
    const std::optional<struct stat> stagingStatus = dest.itemStatus(name);
    if (!stagingStatus) {
        dest.createFolder(name, stagingMode);
    } else if (!S_ISDIR(stagingStatus->st_mode)) {
        throw DownloadError::stagingChanged();
    }
    try {
        work.staging_ = dest.openFolder(name);
    } catch (const std::system_error& error) {
        if (isPathError(error)) {
            throw DownloadError::stagingChanged();
        }
        throw;
    }

    // 2. A restart since the folder was made starts everything over.
    std::optional<DownloadManifest> previous;
    try {
        if (const std::optional<std::string> text = readManifestText(*work.staging_)) {
            previous = decodeManifest(*text);
        }
    } catch (...) {
        previous.reset();
    }
    if (previous && previous->jobID == job.id && previous->restartEpoch != job.restartEpoch) {
        removePlaceholder(*previous, dest, *work.syncs_, work.since_);
        removeTemporaryItem(*previous, dest, *work.syncs_, work.since_, identities);
        work.reset();
    }

    // 3. The manifest: checked when there is one, else a fresh one in an empty folder.
    if (const std::optional<std::string> text = readManifestText(*work.staging_)) {
        DownloadManifest manifest = decodeManifest(*text);
        if (manifest.version != DownloadManifest::currentVersion || manifest.jobID != job.id ||
            manifest.remotePath != job.remotePath || manifest.entries.empty() ||
            !manifest.entries.front().localComponents.empty()) {
            throw DownloadError::stagingChanged();
        }
        for (const DownloadManifest::Entry& entry : manifest.entries) {
            for (const std::string& component : entry.localComponents) {
                KeepBothPublisher::validateFileName(component);
            }
        }
        work.manifest_ = std::move(manifest);
    } else {
        if (!work.staging_->isEmpty()) {
            if (!holdsOnlyStagingItems(*work.staging_)) {
                throw DownloadError::stagingChanged();
            }
            work.reset();
        }
        work.manifest_ = freshManifest(job);
        // Not saved yet: the first save records the payload made below with its identity. A crash before
        // it leaves a folder without a manifest, holding at most an empty payload, which is started over
        // here and counts as a leftover for the sweep.
    }
    DownloadManifest& manifest = work.manifest_;
    const std::optional<LocalIdentity> rootIdentity = manifest.entries.front().identity;

    // A move through a placeholder that a crash cut short: the placeholder goes, and the move is made
    // again below. One the payload was moved into already is the payload's, and stays.
    if (manifest.placeholder) {
        removePlaceholder(manifest, dest, *work.syncs_, work.since_);
        manifest.placeholder.reset();
        work.save();
    }

    // 4. Already published, or moved to its final name just before a crash? Only the finished payload
    // counts: an item that took the payload's freed inode at that name is someone else's.
    const std::optional<URL> finalURL =
        manifest.publishedDestination ? manifest.publishedDestination : manifest.plannedDestination;
    if (finalURL && isRecordedItem(rootIdentity, identityIfReadable(*finalURL, identities)) &&
        isFinishedPayload(manifest, *finalURL)) {
        // Before the publication is recorded: once it is, the temporary name is no longer looked at.
        if (manifest.temporaryName && isTemporaryName(*manifest.temporaryName)) {
            removeOldName(dest, *manifest.temporaryName, *finalURL, *work.syncs_, work.since_);
        }
        manifest.publishedDestination = finalURL;
        work.save();
        return work;
    }
    if (manifest.publishedDestination) {
        throw DownloadError::stagingChanged();
    }

    // 5. Is the payload where the manifest says, or did a crash come between naming and moving it?
    bool needsTemporaryName = true;
    if (manifest.temporaryName) {
        checkTemporaryName(*manifest.temporaryName);
        const std::optional<LocalIdentity> temporary =
            identityIfReadable(dest, *manifest.temporaryName, identities);
        if ((!temporary && !rootIdentity) || (temporary && work.isOwnItem(0, *temporary))) {
            needsTemporaryName = false;
            if (temporary) {
                removeOldName(*work.staging_, payloadName, work.payloadURL(), *work.syncs_, work.since_);
            }
        } else if (isRecordedItem(rootIdentity,
                                  identityIfReadable(*work.staging_, payloadName, identities))) {
            // The move never happened, or only its link did: a second name of the payload still in the
            // staging folder (which holds only what this code puts there) goes, and the move is made again.
            removeOldName(dest, *manifest.temporaryName, work.payloadURL(), *work.syncs_, work.since_);
            manifest.temporaryName.reset();
            work.save();
        } else if (isRecordedItem(rootIdentity, temporary)) {
            // The payload, or an item that took its freed inode: nothing tells them apart here. It is never
            // written into, cut or removed; the download starts over beside it, under a free name.
            work.unprovenItem_ = *manifest.temporaryName;
            work.reset();
            work.manifest_ = freshManifest(job);
        } else {
            throw DownloadError::stagingChanged();
        }
    }

    // 6. Every recorded item is still there; missing ones are made. A payload made now has its first
    // temporary name recorded in the same save as its identity: one durable save less per download, and
    // a crash before the move is recognised as one (the name is taken back while the payload is still in
    // the staging folder).
    std::optional<std::string> firstTemporaryName;
    if (needsTemporaryName) {
        const std::string base = temporaryBaseName(job.destination.preferredFileName);
        KeepBothPublisher::validateFileName(base);
        firstTemporaryName = KeepBothPublisher::candidateName(base, 1);
    }
    const bool nameSaved = work.materializeMissing(firstTemporaryName);

    // 7. The payload becomes visible in the destination folder.
    if (needsTemporaryName) {
        work.moveIntoDestination(job.destination.preferredFileName, nameSaved);
    }
    return work;
}

void DownloadWorkArea::moveIntoDestination(std::string_view preferredFileName, bool firstNameSaved) {
    const std::string base = temporaryBaseName(preferredFileName);
    KeepBothPublisher::validateFileName(base);
    for (std::uint64_t n = 1;; ++n) {
        const std::string candidate = KeepBothPublisher::candidateName(base, n);
        if (n > 1 || !firstNameSaved) {
            manifest_.temporaryName = candidate;
            save();
        }
        notify(StagingStep::temporaryNameSaved);
        const int result = moveExclusively(*staging_, payloadName, candidate);
        if (result == 0) {
            // The payload's new entry is what must outlast a crash. Should its old entry in the staging
            // folder come back instead, the next preparation finds the payload there and moves it again.
            syncDestination();
            notify(StagingStep::payloadMoved);
            return;
        }
        if (result != EEXIST && result != ENOTEMPTY) {
            throw DestinationPublicationError::posix(result);
        }
        if (n >= KeepBothPublisher::maximumVariant) {
            throw DestinationPublicationError(DestinationPublicationError::Case::suffixExhausted);
        }
    }
}

// MARK: Removing

void DownloadWorkArea::removeTemporaryFile(const DownloadManifest& manifest, const URL& destinationFolder,
                                           FolderSyncs& syncs) {
    if (manifest.publishedDestination || !manifest.temporaryName) {
        return;
    }
    const LocalFolder destination = LocalFolder::open(requireFileSystemPath(destinationFolder));
    removeTemporaryItem(manifest, destination, syncs, syncs.mark(destination));
}

void DownloadWorkArea::removeStagingFolder(const URL& stagingFolder, const UUID& jobID, PartialItem partial,
                                           FolderSyncs& syncs, bool durably, Removal removal) {
    const std::string folderPath = requireFileSystemPath(stagingFolder.deletingLastPathComponent());
    const std::string name = stagingFolder.lastPathComponent();
    std::optional<LocalFolder> parent;
    try {
        parent = LocalFolder::open(folderPath);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) {
            return;
        }
        throw;
    }
    const FolderSyncs::Mark since = syncs.mark(*parent);
    const bool again =
        removal == Removal::again || (removal == Removal::againWhereSyncFailed && since.afterFailure());
    const auto syncParent = [&] {
        syncs.sync(*parent, since);
    };
    if (const std::optional<struct stat> status = parent->itemStatus(name)) {
        if (!S_ISDIR(status->st_mode)) {
            throw DownloadError::stagingChanged();
        }
        std::optional<DownloadManifest> manifest;
        {
            const LocalFolder staging = parent->openFolder(name);
            // A passing read failure leaves the folder for a later try; only a manifest that is missing or
            // cannot be decoded makes the folder removable without its record, and then only when it holds
            // nothing but a staging folder's own items.
            const std::optional<std::string> text = readManifestText(staging);
            if (text) {
                try {
                    manifest = decodeManifest(*text);
                } catch (const JsonDecodingError&) {
                    manifest.reset();
                }
            }
            if (!manifest && !holdsOnlyStagingItems(staging)) {
                throw DownloadError::stagingChanged();
            }
        }
        if (manifest) {
            if (manifest->jobID != jobID) {
                throw DownloadError::stagingChanged();
            }
            // A placeholder is the job's own, never the user's data: it goes whatever becomes of the rest.
            removePlaceholder(*manifest, *parent, syncs, since);
            if (partial != PartialItem::keep && again && !manifest->publishedDestination &&
                manifest->temporaryName && !manifest->entries.empty()) {
                checkTemporaryName(*manifest->temporaryName);
                if (!parent->itemStatus(*manifest->temporaryName)) {
                    // The manifest, and so the folder, stays until the item's absence is durable.
                    const LocalFolder staging = parent->openFolder(name);
                    manifest = takeFreeTemporaryNameAgain(std::move(*manifest), staging, *parent, syncParent,
                                                          syncs, since);
                    syncParent();
                }
            }
            if (partial != PartialItem::keep && removeTemporaryItem(*manifest, *parent, syncs, since) &&
                partial == PartialItem::removeOrKeepRecord) {
                return;
            }
        }
        parent->removeItem(name);
    } else if (again) {
        takeFreeFolderNameAgain(*parent, name, syncParent);
    }
    if (durably) {
        syncParent();
    }
}

bool DownloadWorkArea::isLeftoverStagingFolder(const URL& stagingFolder, const UUID& jobID) {
    try {
        const LocalFolder staging =
            LocalFolder::open(requireFileSystemPath(stagingFolder.deletingLastPathComponent()))
                .openFolder(stagingFolder.lastPathComponent());
        if (!holdsOnlyStagingItems(staging)) {
            return false;
        }
        const std::optional<struct stat> payload = staging.itemStatus(payloadName);
        if (!payload) {
            return true;
        }
        const std::optional<std::string> text = readManifestText(staging);
        if (!text) {
            // Made before the first save, the payload is still an empty file or folder.
            if (S_ISREG(payload->st_mode)) {
                return payload->st_size == 0;
            }
            return S_ISDIR(payload->st_mode) && staging.openFolder(payloadName).isEmpty();
        }
        const DownloadManifest manifest = decodeManifest(*text);
        return manifest.jobID == jobID && !manifest.entries.empty() &&
               isRecordedItem(manifest.entries.front().identity,
                              LocalIdentity::ofItem(staging.fd(), payloadName));
    } catch (...) {
        return false;
    }
}

void DownloadWorkArea::discard(const TransferJob& job, PartialItem partial, FolderSyncs& syncs,
                               std::shared_ptr<BookmarkResolver> resolver, bool durably, Removal removal) {
    DestinationAccess access(job.destination, std::move(resolver));
    const URL staging = stagingDirectory(job.id, access.url());
    removeStagingFolder(staging, job.id, partial, syncs, durably, removal);
    access.stop();
}

} // namespace quillmere
