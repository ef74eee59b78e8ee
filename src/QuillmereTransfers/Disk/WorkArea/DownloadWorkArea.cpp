#include "QuillmereTransfers/Disk/WorkArea/DownloadWorkArea.h"

#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/Unicode.h"
#include "QuillmereTransfers/Disk/DestinationPublicationError.h"
#include "QuillmereTransfers/Disk/FolderSyncs.h"
#include "QuillmereTransfers/Disk/KeepBothPublisher.h"
#include "QuillmereTransfers/Disk/WorkArea/CompletedStaging.h"
#include "QuillmereTransfers/Disk/WorkArea/StagingFolder.h"
#include "QuillmereTransfers/Job/DownloadError.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace quillmere {

namespace {

// Temporary names leave room for ".partial" and a numbered variant within the file name limit.
constexpr std::size_t temporaryBaseLimit = 241;
constexpr mode_t stagingMode = 0700;

std::string stagingName(std::string_view prefix, const UUID& jobID) {
    return std::string(prefix) + jobID.uuidString() + std::string(DownloadWorkArea::stagingSuffix);
}

bool isPathError(const std::system_error& error) {
    return error.code() == std::errc::too_many_symbolic_link_levels ||
           error.code() == std::errc::not_a_directory;
}

bool isTemporaryName(std::string_view name) {
    try {
        DownloadWorkArea::checkTemporaryName(name);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Whether `error`, met opening or examining an item, says no item of the engine's kinds is there: nothing,
// or a link (never followed). Anything else (the disk's I/O error, a refusal) is no answer, and goes on.
bool meansNothingThere(const std::system_error& error) {
    return error.code() == std::errc::no_such_file_or_directory ||
           error.code() == std::errc::too_many_symbolic_link_levels ||
           error.code() == std::errc::not_a_directory;
}

std::optional<LocalIdentity> identityIfReadable(const ItemOwnership& owner, const LocalFolder& folder,
                                                std::string_view name) {
    try {
        return owner.identityOf(folder, name);
    } catch (const DownloadError&) {
        return std::nullopt; // a link
    } catch (const std::system_error& error) {
        if (meansNothingThere(error)) {
            return std::nullopt;
        }
        throw;
    }
}

// The item `name` in `folder` opened to examine it (never written), with its identity; nullopt when nothing
// that can be opened is there.
std::optional<std::pair<FileDescriptor, LocalIdentity>>
examined(const ItemOwnership& owner, const LocalFolder& folder, std::string_view name) {
    try {
        FileDescriptor item = folder.openItem(name);
        LocalIdentity identity = owner.identityOf(item.get());
        return std::pair(std::move(item), identity);
    } catch (const std::system_error& error) {
        if (meansNothingThere(error)) {
            return std::nullopt;
        }
        throw;
    }
}

// Whether the payload found at its final name is the finished download: every entry is complete and a
// file payload has the recorded size. Anything else there is not taken for it, whatever its inode.
bool isFinishedPayload(const DownloadManifest& manifest, const LocalFolder& folder, std::string_view name) {
    const bool allComplete = std::all_of(manifest.entries.begin(), manifest.entries.end(),
                                         [](const DownloadManifest::Entry& entry) { return entry.complete; });
    std::optional<struct stat> status;
    try {
        status = folder.itemStatus(name);
    } catch (const std::system_error&) {
        return false;
    }
    if (!allComplete || !status) {
        return false;
    }
    const DownloadManifest::Entry& root = manifest.entries.front();
    if (root.kind == RemoteEntryKind::directory) {
        return S_ISDIR(status->st_mode);
    }
    return S_ISREG(status->st_mode) && root.isCompleteAt(static_cast<std::uint64_t>(status->st_size));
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

std::string unprovenItemLogLine(const UUID& jobID, const DownloadWorkArea::UnprovenItem& item) {
    using Why = DownloadWorkArea::UnprovenItem::Why;
    std::string_view reason;
    switch (item.why) {
    case Why::notAsRecorded:
        reason = "it does not show what the download recorded of it";
        break;
    case Why::bytesChanged:
        reason = "the partial download changed: its bytes are not those the download wrote";
        break;
    case Why::placeholderHoldsOthers:
        reason = "a folder at the name of the download's placeholder holds what is not the download's";
        break;
    }
    return "Download started beside an unproven partial item job=" + jobID.uuidString() +
           " item=" + item.name + " reason=" + std::string(reason);
}

// MARK: Names

URL DownloadWorkArea::stagingFolder(const UUID& jobID, const URL& destinationFolder) {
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

bool DownloadWorkArea::hasStagingFolder(const UUID& jobID, const URL& destinationFolder) {
    const std::optional<std::string> path = stagingFolder(jobID, destinationFolder).fileSystemPath();
    struct stat status {};
    return !path || ::lstat(path->c_str(), &status) == 0 || errno != ENOENT;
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

std::string DownloadWorkArea::folderPath(const URL& folder) {
    std::optional<std::string> path = folder.fileSystemPath();
    if (!path) {
        throw DestinationPublicationError(DestinationPublicationError::Case::invalidLocation);
    }
    return *path;
}

bool DownloadWorkArea::reachesItsFolders() const {
    // A look by name tells: the held folders, opened for real, keep their numbers while they are open (on
    // FUSE too), so an item at the path that shows the numbers they had when opened is the held one. No
    // open: some disks answer one with a round trip to their server.
    const auto sameItem = [](const struct stat& found, const LocalFolder& held) {
        return found.st_dev == held.device() && found.st_ino == held.inode();
    };
    const std::optional<std::string> path = destinationURL_.fileSystemPath();
    struct stat atPath {};
    if (!path || ::stat(path->c_str(), &atPath) != 0 || !sameItem(atPath, destination_)) {
        return false;
    }
    if (!stagingFolder_) {
        return true;
    }
    struct stat staging {};
    return ::fstatat(destination_.fd(), stagingName_.c_str(), &staging, AT_SYMLINK_NOFOLLOW) == 0 &&
           sameItem(staging, *stagingFolder_);
}

std::shared_ptr<CompletedStaging> DownloadWorkArea::releaseCompleted() {
    if (!manifest_.publishedDestination || manifest_.placeholder || !stagingFolder_) {
        return nullptr;
    }
    auto completed =
        std::make_shared<CompletedStaging>(std::move(destination_), std::move(*stagingFolder_), stagingName_);
    stagingFolder_.reset();
    return completed;
}

void DownloadWorkArea::checkTemporaryName(std::string_view name) {
    KeepBothPublisher::validateFileName(name);
    if (name.starts_with('.') || !name.ends_with(partialExtension)) {
        throw DownloadError::stagingChanged();
    }
}

// MARK: Construction and locations

DownloadWorkArea::DownloadWorkArea(LocalFolder destination, URL destinationURL, std::string stagingName,
                                   StagingObserver observer, ItemOwnership owner)
    : destination_(std::move(destination)), destinationURL_(std::move(destinationURL)),
      stagingName_(std::move(stagingName)),
      directory_(destinationURL_.appendingPathComponent(stagingName_, true)), observer_(std::move(observer)),
      owner_(std::move(owner)) {}

URL DownloadWorkArea::manifestURL() const {
    return directory_.appendingPathComponent(manifestName);
}

URL DownloadWorkArea::payloadURL() const {
    if (isFilling()) {
        return destinationURL_.appendingPathComponent(manifest_.placeholder->name);
    }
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

void DownloadWorkArea::syncStaging() const {
    syncs_->sync(*stagingFolder_, since_);
}

void DownloadWorkArea::notify(StagingStep step) const {
    if (observer_) {
        observer_(step);
    }
}

std::pair<const LocalFolder*, std::string> DownloadWorkArea::payloadLocation() const {
    if (isFilling()) {
        return {&destination_, manifest_.placeholder->name};
    }
    if (manifest_.temporaryName) {
        return {&destination_, *manifest_.temporaryName};
    }
    return {&*stagingFolder_, std::string(payloadName)};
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

ItemOwnership::Place DownloadWorkArea::payloadPlace() const {
    return manifest_.temporaryName || isFilling() ? ItemOwnership::Place::visible
                                                  : ItemOwnership::Place::staging;
}

bool DownloadWorkArea::isOwnItem(std::size_t index, const LocalIdentity& current, int item) const {
    return owner_.isOurs(ItemRecord::ofEntry(manifest_, index), current, payloadPlace(), item);
}

void DownloadWorkArea::markOwnItem(std::size_t index, int item) const {
    if (const std::optional<LocalIdentity>& identity = manifest_.entries.at(index).identity) {
        owner_.remember(item, *identity);
    }
}

void DownloadWorkArea::sealItem(std::size_t index, int item) {
    DownloadManifest::Entry& entry = manifest_.entries.at(index);
    if (!entry.identity || entry.identity->distinguishesReuse()) {
        entry.seal.reset(); // proven by its identity: a seal would only grow the manifest
        return;
    }
    entry.seal = ItemSeal::of(item, false);
}

void DownloadWorkArea::noteFolderChanged(std::size_t index, int parent) {
    const std::vector<std::string>& components = manifest_.entries.at(index).localComponents;
    if (components.empty()) {
        return; // the payload's own folder is the staging or destination folder, which no entry records
    }
    if (const std::optional<ItemSeal> seal = ItemSeal::of(parent, false)) {
        changedFolderSeals_.insert_or_assign(
            std::vector<std::string>(components.begin(), components.end() - 1), *seal);
    }
}

void DownloadWorkArea::sealChangedFolders() {
    if (changedFolderSeals_.empty()) {
        return;
    }
    for (DownloadManifest::Entry& entry : manifest_.entries) {
        const auto found = changedFolderSeals_.find(entry.localComponents);
        if (found == changedFolderSeals_.end() || entry.kind != RemoteEntryKind::directory) {
            continue;
        }
        if (entry.identity && !entry.identity->distinguishesReuse()) {
            entry.seal = found->second;
        }
    }
    changedFolderSeals_.clear();
}

DownloadWorkArea::LeftFile DownloadWorkArea::letGoOfEntryFile(std::size_t index, EntryFile& writer) const {
    // Opened while the writer still holds the file: a new open that leads to the held item is that item
    // (the writer's open keeps its inode number from going to another). What is remembered and sealed is
    // read through the new open once the writer has closed: FAT through FUSE answers the descriptor that
    // wrote the last bytes with stale data there.
    std::optional<FileDescriptor> reader;
    try {
        auto [parent, name] = parentOf(index);
        FileDescriptor opened = parent.openItem(name);
        if (LocalFolder::isSameItem(opened.get(), writer.fd.get())) {
            reader = std::move(opened);
        }
    } catch (const std::exception&) {
        // No name leads to it now: it goes unsealed, and a later attempt finds it unproven.
    }
    writer.fd.reset();
    if (!reader) {
        return {};
    }
    markOwnItem(index, reader->get());
    const std::optional<LocalIdentity>& identity = manifest_.entries.at(index).identity;
    LeftFile left;
    if (identity) {
        // The reader is the writer's item, whose identity (inode, generation, birth time) no write changes.
        left.stamp = owner_.rememberWritten(reader->get(), writer.identity);
    }
    if (identity && !identity->distinguishesReuse()) {
        left.seal = ItemSeal::of(reader->get(), true);
    }
    return left;
}

DownloadWorkArea::EntryFile DownloadWorkArea::openEntryFile(std::size_t index) const {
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
        if (error.code() == std::errc::no_such_file_or_directory) {
            throw EntryItemChanged(index); // gone since prepare() found it
        }
        // The file refuses, where its folder does not: no question of the folder's permission.
        const int code = error.code().value();
        if ((code == EPERM || code == EACCES) && parent.grantsWriting()) {
            throw DownloadError::writeRefused();
        }
        throw;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        throwSystemError(errno, "fstat");
    }
    if (!S_ISREG(status.st_mode)) {
        throw DownloadError::stagingChanged();
    }
    LocalIdentity identity = owner_.identityOf(fd.get());
    if (!isOwnItem(index, identity, fd.get())) {
        throw EntryItemChanged(index);
    }
    return EntryFile{std::move(fd), identity};
}

// MARK: Saving

std::size_t DownloadWorkArea::save() {
    return saveEncoded(encodedManifest());
}

std::string DownloadWorkArea::encodedManifest() {
    planPublicationWhenComplete();
    sealChangedFolders();
    return encodeManifest(manifest_);
}

std::size_t DownloadWorkArea::saveEncoded(std::string text) {
    return write(std::move(text), {});
}

std::size_t DownloadWorkArea::saveClaims(const std::function<void()>& awaitClaims) {
    const std::optional<URL> planned = manifest_.plannedDestination;
    try {
        return write(encodedManifest(), awaitClaims);
    } catch (...) {
        manifest_.plannedDestination = planned;
        throw;
    }
}

std::size_t DownloadWorkArea::write(std::string text, const std::function<void()>& beforeRename) {
    if (text == savedText_) {
        // On disk and durable already; what it claims must be too before the caller goes on.
        if (beforeRename) {
            beforeRename();
        }
        return text.size();
    }
    if (recordInSlot_) {
        // Nothing else is written at the slot's name while it holds the record.
        recordInSlot_ = false;
        StagingFolder::settleSlotRecord(*stagingFolder_, *syncs_, since_, true);
    } else if (std::exchange(slotUsable_, false) && recordFitsSlot() &&
               StagingFolder::saveIntoSlot(*stagingFolder_, text, *syncs_, since_, beforeRename)) {
        recordInSlot_ = true;
    }
    if (!recordInSlot_) {
        StagingFolder::writeManifest(*stagingFolder_, text, *syncs_, since_, beforeRename,
                                     std::exchange(leaveSlot_, false));
    }
    const std::size_t length = text.size();
    savedText_ = std::move(text);
    return length;
}

bool DownloadWorkArea::recordFitsSlot() const {
    return manifest_.entries.size() == 1 && manifest_.entries.front().kind == RemoteEntryKind::file &&
           !manifest_.placeholder;
}

bool DownloadWorkArea::takeUpSlotRecord() {
    if (!StagingFolder::slotRecord(*stagingFolder_)) {
        return true;
    }
    StagingFolder::settleSlotRecord(*stagingFolder_, *syncs_, since_, false);
    return false;
}

void DownloadWorkArea::syncFileSystem() const {
    syncs_->syncFileSystem(destination_, since_);
}

void DownloadWorkArea::syncFile(int fd) const {
    syncs_->syncFile(fd, since_);
}

void DownloadWorkArea::reset(const std::optional<DownloadManifest>& recorded) {
    savedText_.clear();
    recordInSlot_ = false;
    slotUsable_ = false;
    StagingFolder::empty(*stagingFolder_, owner_, recorded);
    syncStaging();
}

// MARK: Preparing

DownloadWorkArea DownloadWorkArea::prepare(const TransferJob& job, const URL& destinationFolder,
                                           StagingObserver observer, std::shared_ptr<FolderSyncs> syncs,
                                           std::shared_ptr<const IdentityAttributes> identityAttributes,
                                           ExclusiveRenames renames, NewFiles newFiles,
                                           std::shared_ptr<KeptBytesCheck> check) {
    LocalFolder destination = LocalFolder::open(folderPath(destinationFolder));
    if (!syncs) {
        syncs = std::make_shared<FolderSyncs>();
    }
    ItemOwnership owner(job.id, std::move(identityAttributes), destination, AppLogger("downloads"), syncs);
    owner.readKeptBytesThrough(check);
    const std::string name = stagingFolder(job.id, destinationFolder).lastPathComponent();
    DownloadWorkArea work(std::move(destination), destinationFolder, name, std::move(observer),
                          std::move(owner));
    work.preferredFileName_ = job.destination.preferredFileName;
    work.syncs_ = std::move(syncs);
    work.since_ = work.syncs_->mark(work.destination_);
    work.renames_ = renames;
    const LocalFolder& dest = work.destination_;

    // 1. The staging folder itself. Its entry becomes durable with the payload's move into the same
    // destination folder, whose sync comes before anything outside the staging folder depends on it: lost
    // in a crash before then, the folder takes nothing with it that a later preparation would miss.
    const std::optional<struct stat> stagingStatus = dest.itemStatus(name);
    // A folder made here holds nothing yet, and nothing in it is looked for: a queued job's preparation
    // costs no reads of what cannot be there.
    const bool made = !stagingStatus;
    if (made) {
        dest.createFolder(name, stagingMode);
    } else if (!S_ISDIR(stagingStatus->st_mode)) {
        throw DownloadError::stagingChanged();
    }
    try {
        work.stagingFolder_ = dest.openFolder(name);
    } catch (const std::system_error& error) {
        if (isPathError(error)) {
            throw DownloadError::stagingChanged();
        }
        throw;
    }
    std::optional<std::string> text;
    // A slot a preparation left, holding no record: the first save of the run may go into it.
    bool slotWaits = false;
    if (!made) {
        // What a crash left aside goes back to its name, and what it left of the probes goes, before
        // anything looks at those names.
        const std::vector<std::string> names = work.stagingFolder_->names();
        work.owner_.restoreAsideItems(*work.stagingFolder_, names);
        StagingFolder::removeProbes(*work.stagingFolder_, work.owner_, names);
        // What an earlier attempt left may be proven by the stamps it recorded, where the disk is shown to
        // keep change times that prove a file unwritten.
        work.owner_.trustChangeTimes(
            KeptStamp::changeTimesProveIn(*work.stagingFolder_, StagingFolder::probeTimesName));
        // The newest record may be in the slot: it becomes the manifest, judged below as any.
        if (std::find(names.begin(), names.end(), manifestTemporaryName) != names.end()) {
            slotWaits = work.takeUpSlotRecord();
        }

        // 2. A restart since the folder was made starts everything over. The manifest is read once for
        // this and the checks below; a manifest that cannot be read fails the preparation either way.
        text = StagingFolder::readManifest(*work.stagingFolder_);
        std::optional<DownloadManifest> previous;
        try {
            previous = text ? std::optional(decodeManifest(*text)) : std::nullopt;
        } catch (...) {
            previous.reset();
        }
        if (previous && previous->jobID == job.id && previous->restartEpoch != job.restartEpoch) {
            work.startOver(*previous);
            text = StagingFolder::readManifest(*work.stagingFolder_);
        }
    }

    // 3. The manifest: checked when there is one, else a fresh one in an empty folder.
    if (text) {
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
        // What this code left without a record goes; anything else in the folder is someone else's, stays,
        // and is in nobody's way.
        if (!made && !work.stagingFolder_->isEmpty()) {
            work.reset(std::nullopt);
        }
        // A folder found holding nothing is made anew: one made while its disk was full may refuse every
        // create for good (fusefat), where a new one made once space is freed takes them.
        if (stagingStatus && work.stagingFolder_->isEmpty()) {
            work.stagingFolder_.reset();
            if (ItemOwnership::removeEmptyFolder(dest, name) == ItemOwnership::Outcome::removed) {
                dest.createFolder(name, stagingMode);
            }
            work.stagingFolder_ = dest.openFolder(name);
        }
        work.manifest_ = freshManifest(job);
        // Not saved yet: the first save records the payload made below with its identity. A crash before
        // it leaves a folder without a manifest, holding at most an empty payload, which is started over
        // here and counts as a leftover for the sweep.
    }
    DownloadManifest& manifest = work.manifest_;

    // A move through a placeholder that a crash cut short: one that went item by item goes on to its end,
    // or, where entries are to be fetched again into it, stays the payload's place; otherwise the
    // placeholder goes, and the move is made again below. One the payload was moved into already is the
    // payload's, and stays.
    if (work.isFilling() && !work.finishFilling()) {
        work.startBesidePlaceholder();
        work.manifest_ = freshManifest(job);
    }
    if (manifest.placeholder && !manifest.placeholder->filling) {
        StagingFolder::removePlaceholder(manifest, dest, *work.stagingFolder_, work.owner_, false,
                                         [&work] { work.syncDestination(); });
        manifest.placeholder.reset();
        work.save();
    }

    // 4. Already published, or moved to its final name just before a crash?
    if (work.adoptPublished()) {
        return work;
    }
    if (manifest.publishedDestination) {
        throw DownloadError::stagingChanged();
    }

    // From here on kept bytes are read beside the transfer: the steps above may remove what they judge.
    if (check) {
        check->readBeside();
    }

    // 5. Is the payload where the manifest says, or did a crash come between naming and moving it?
    bool needsTemporaryName = !work.isFilling();
    if (manifest.temporaryName && needsTemporaryName) {
        const PayloadFound found = work.findPayload();
        switch (found) {
        case PayloadFound::atTemporaryName:
            needsTemporaryName = false;
            // Left by the preparation that moved the payload here, which synced its name first.
            work.slotUsable_ = slotWaits && work.recordFitsSlot();
            break;
        case PayloadFound::inStagingFolder:
            manifest.temporaryName.reset();
            work.save();
            break;
        case PayloadFound::unproven:
        case PayloadFound::changed:
            // An item that shows what the download never wrote there: it is never written into, cut or
            // removed; the download starts over beside it, under a free name.
            work.startBeside(job, found == PayloadFound::changed ? UnprovenItem::Why::bytesChanged
                                                                 : UnprovenItem::Why::notAsRecorded);
            break;
        }
    }

    // 6. Every recorded item is still there; missing ones are made (with `whenCopied`, a file below the
    // payload only when its copy comes). A payload made now has its first
    // temporary name recorded in the same save as its identity: one durable save less per download, and
    // a crash before the move is recognised as one (the name is taken back while the payload is still in
    // the staging folder).
    const auto firstTemporaryName = [&]() -> std::optional<std::string> {
        if (!needsTemporaryName) {
            return std::nullopt;
        }
        const std::string base = temporaryBaseName(job.destination.preferredFileName);
        KeepBothPublisher::validateFileName(base);
        return KeepBothPublisher::candidateName(base, 1);
    };
    bool nameSaved = false;
    // The first save of a new staging folder leaves the slot that the run's first save writes into; its
    // blocks are written meanwhile, and the move's sync commits them.
    work.leaveSlot_ = made && needsTemporaryName;
    try {
        nameSaved = work.materializeMissing(firstTemporaryName(), newFiles);
    } catch (const UnprovenEntry& unproven) {
        // An item of the visible payload that only may be the download's (its seal does not match where
        // nothing else proves it): the payload stays as it is, and the download starts over beside it.
        if (needsTemporaryName || work.isFilling() || !manifest.temporaryName) {
            throw DownloadError::stagingChanged();
        }
        work.startBeside(job, unproven.why);
        needsTemporaryName = true;
        nameSaved = work.materializeMissing(firstTemporaryName(), newFiles);
    }

    // 7. The payload becomes visible in the destination folder.
    if (needsTemporaryName) {
        work.moveIntoDestination(job.destination.preferredFileName, nameSaved);
        // The save that left the slot synced its name before the payload left the staging folder.
        work.slotUsable_ = made && !work.leaveSlot_ && work.recordFitsSlot();
    }
    work.leaveSlot_ = false;
    return work;
}

void DownloadWorkArea::startBeside(const TransferJob& job, UnprovenItem::Why why) {
    unprovenItem_ = UnprovenItem{*manifest_.temporaryName, why};
    reset(manifest_);
    manifest_ = freshManifest(job);
}

void DownloadWorkArea::startOver(const DownloadManifest& previous) {
    const auto syncDestination = [this] {
        this->syncDestination();
    };
    StagingFolder::removePlaceholder(previous, destination_, *stagingFolder_, owner_, true, syncDestination);
    if (!previous.publishedDestination && previous.temporaryName && !previous.entries.empty() &&
        isTemporaryName(*previous.temporaryName)) {
        if (owner_.removePayload(previous, destination_, *previous.temporaryName, *stagingFolder_,
                                 ItemOwnership::Place::visible) == ItemOwnership::Outcome::removed) {
            syncDestination();
        }
    }
    reset(previous);
}

void DownloadWorkArea::startBesidePlaceholder() {
    DownloadManifest previous = manifest_;
    unprovenItem_ = UnprovenItem{previous.placeholder->name, UnprovenItem::Why::placeholderHoldsOthers};
    // Nothing is looked for at the placeholder's name, which may be the temporary name too.
    if (previous.temporaryName == previous.placeholder->name) {
        previous.temporaryName.reset();
    }
    previous.placeholder.reset();
    startOver(previous);
}

bool DownloadWorkArea::adoptPublished() {
    std::optional<URL> finalURL =
        manifest_.publishedDestination ? manifest_.publishedDestination : manifest_.plannedDestination;
    if (!finalURL) {
        return false;
    }
    // Only the finished payload counts, in the destination folder: an item that took the payload's freed
    // inode at that name is someone else's. The folder may have been renamed or moved since the payload
    // went there (the job stopped, and the user located it): the staging folder beside it, and the claim
    // below, say it is the one the payload was published into.
    if (finalURL->deletingLastPathComponent().standardized().path() !=
        destinationURL_.standardized().path()) {
        finalURL = destinationURL_.appendingPathComponent(finalURL->lastPathComponent());
    }
    const std::string finalName = finalURL->lastPathComponent();
    const auto found = examined(owner_, destination_, finalName);
    if (!found || (!manifest_.publishedDestination && liesAtTemporaryName(found->first.get()))) {
        return false;
    }
    const std::optional<LocalIdentity>& recorded = manifest_.entries.front().identity;
    const ItemOwnership::Claim claim = owner_.claim(ItemRecord::ofEntry(manifest_, 0), found->second,
                                                    ItemOwnership::Place::visible, found->first.get());
    // Under another number (a disk that numbers its items anew at each mount), an earlier copy of the same
    // download may show the same bytes: only what was sealed of the publication itself tells it, and an
    // identity that tells reused numbers apart tells it at once.
    const bool renumbered = recorded && recorded->inode != found->second.inode;
    const bool another = recorded && (recorded->distinguishesReuse() || found->second.distinguishesReuse()) &&
                         !recorded->matches(found->second);
    if (another || claim != ItemOwnership::Claim::ours ||
        !isFinishedPayload(manifest_, destination_, finalName) ||
        (renumbered && !keepsWhatWasPublished(finalName))) {
        return false;
    }
    // Before the publication is recorded: once it is, the temporary name is no longer looked at. A second
    // name of the published file there is what a crash left of a move by link.
    if (manifest_.temporaryName && isTemporaryName(*manifest_.temporaryName)) {
        const FileDescriptor held = destination_.openItem(finalName);
        if (owner_.removeSecondName(destination_, *manifest_.temporaryName, *stagingFolder_, held.get(),
                                    destination_, finalName) == ItemOwnership::Outcome::removed) {
            syncDestination();
        }
    }
    manifest_.publishedDestination = finalURL;
    save();
    return true;
}

bool DownloadWorkArea::liesAtTemporaryName(int finalItem) const {
    if (!manifest_.temporaryName || !isTemporaryName(*manifest_.temporaryName) || isFilling()) {
        return false;
    }
    const auto payload = examined(owner_, destination_, *manifest_.temporaryName);
    return payload && !LocalFolder::isSameItem(payload->first.get(), finalItem) &&
           isOwnItem(0, payload->second, payload->first.get());
}

bool DownloadWorkArea::keepsWhatWasPublished(const std::string& finalName) const {
    if (manifest_.entries.front().kind != RemoteEntryKind::directory) {
        const auto found = examined(owner_, destination_, finalName);
        const std::optional<ItemSeal> now = found ? ItemSeal::of(found->first.get(), true) : std::nullopt;
        return manifest_.payloadSeal && now && manifest_.payloadSeal->isKeptOnceWrittenBy(*now);
    }
    // Every item of the download, and nothing else, each where its number may still be its own.
    return holdsEntriesOnly(destination_, finalName, true,
                            [this](std::size_t index, const LocalIdentity& current, int item) {
                                return owner_.isOurs(ItemRecord::ofEntry(manifest_, index), current,
                                                     ItemOwnership::Place::visible, item);
                            });
}

DownloadWorkArea::PayloadFound DownloadWorkArea::findPayload() {
    const std::string name = *manifest_.temporaryName;
    checkTemporaryName(name);
    const std::optional<LocalIdentity>& recorded = manifest_.entries.front().identity;
    const auto found = examined(owner_, destination_, name);
    const std::optional<LocalIdentity> temporary =
        found ? std::optional(found->second) : identityIfReadable(owner_, destination_, name);
    if (!temporary && !recorded) {
        return PayloadFound::atTemporaryName; // named before it was made: made there below
    }
    // The payload still in the staging folder is the payload: whatever is at the temporary name then is
    // another item, or a second name of it (a move by link cut short), never taken for it.
    const std::optional<LocalIdentity> staged = identityIfReadable(owner_, *stagingFolder_, payloadName);
    if (staged &&
        owner_.isOurs(ItemRecord::ofEntry(manifest_, 0), *staged, ItemOwnership::Place::staging, -1)) {
        const FileDescriptor held = stagingFolder_->openItem(payloadName);
        if (found && LocalFolder::isSameItem(found->first.get(), held.get())) {
            // Moved by a link whose old name a crash left in the staging folder: that name goes.
            const FileDescriptor moved = destination_.openItem(name);
            if (owner_.removeSecondName(*stagingFolder_, payloadName, *stagingFolder_, moved.get(),
                                        destination_, name) == ItemOwnership::Outcome::removed) {
                syncStaging();
            }
            return PayloadFound::atTemporaryName;
        }
        return PayloadFound::inStagingFolder; // the move is made again
    }
    const ItemOwnership::Judgement atName =
        found ? owner_.judge(ItemRecord::ofEntry(manifest_, 0), found->second, ItemOwnership::Place::visible,
                             found->first.get())
        : temporary
            ? owner_.judge(ItemRecord::ofEntry(manifest_, 0), *temporary, ItemOwnership::Place::visible, -1)
            : ItemOwnership::Judgement{ItemOwnership::Claim::notOurs};
    if (atName.claim == ItemOwnership::Claim::ours) {
        return PayloadFound::atTemporaryName;
    }
    if (atName.claim == ItemOwnership::Claim::unproven) {
        return atName.bytesChanged ? PayloadFound::changed : PayloadFound::unproven;
    }
    throw DownloadError::stagingChanged();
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
        const int result = moveExclusively(*stagingFolder_, payloadName, candidate);
        if (result == 0 && isFilling()) {
            // Entries whose items stayed behind are made again where the payload is now.
            manifest_.placeholder.reset();
            save();
            materializeMissing();
        }
        if (result == 0) {
            // The move may have changed what the payload shows (a folder's time, where it moved by parts).
            // A file whose recorded identity proves it has nothing to seal or remember: no look needed.
            const DownloadManifest::Entry& root = manifest_.entries.front();
            const bool isFolder = root.kind == RemoteEntryKind::directory;
            const bool remembered = root.identity && !root.identity->distinguishesReuse();
            if (const auto moved =
                    isFolder || remembered ? examined(owner_, destination_, candidate) : std::nullopt) {
                markOwnItem(0, moved->first.get());
                if (isFolder) {
                    sealItem(0, moved->first.get());
                }
            }
            // The payload's new entry is what must outlast a crash. Should its old entry in the staging
            // folder come back instead, the next preparation finds the payload there and moves it again.
            syncDestination();
            notify(StagingStep::payloadMoved);
            return;
        }
        if (destination_.refusesName(result, *stagingFolder_, payloadName)) {
            // Nothing is written before the payload is visible: what preparing made goes again, and the
            // destination folder keeps nothing of a download that cannot take its name there.
            withdraw();
            throw DestinationPublicationError::nameRefused(std::string(preferredFileName), result);
        }
        if (result != EEXIST && result != ENOTEMPTY) {
            throw DestinationPublicationError::posix(result);
        }
        if (n >= KeepBothPublisher::maximumVariant) {
            throw DestinationPublicationError(DestinationPublicationError::Case::suffixExhausted);
        }
    }
}

void DownloadWorkArea::withdraw() {
    if (!StagingFolder::empty(*stagingFolder_, owner_, manifest_)) {
        return; // someone else's item stays, and with it the folder that holds it
    }
    savedText_.clear();
    recordInSlot_ = false;
    slotUsable_ = false;
    stagingFolder_.reset();
    destination_.removeEmptyFolder(stagingName_);
    syncDestination();
}

} // namespace quillmere
