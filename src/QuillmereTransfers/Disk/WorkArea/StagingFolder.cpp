#include "QuillmereTransfers/Disk/WorkArea/StagingFolder.h"

#include "QuillmereCore/Crypto.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereTransfers/Disk/KeepBothPublisher.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadWorkArea.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace quillmere {

namespace {

// A new file at the temporary name; nullopt where the name is taken.
std::optional<FileDescriptor> createManifestTemporary(const LocalFolder& staging) {
    try {
        return staging.createFile(DownloadWorkArea::manifestTemporaryName, O_WRONLY, 0600);
    } catch (const std::system_error& error) {
        if (error.code() != std::errc::file_exists) {
            throw;
        }
    }
    return std::nullopt;
}

// A record saved into the slot ends with a check of its text written in whitespace, then a line break. A
// reader of the manifest it becomes sees only JSON's whitespace after the text; a page that a write cut
// short (sectors that kept their spaces, inside the text's strings too) shows a text the check does not
// match. A slot filled at preparation, or written into before a rename, ends in a space.
constexpr char slotRecordEnd = '\n';
constexpr std::string_view checkSymbols = " \t\r\n"; // two bits each
constexpr std::size_t checkBytes = 16;               // of the text's SHA-256
constexpr std::size_t checkLength = checkBytes * 4;
// Where the check starts in the page; the text and its padding come before it.
constexpr std::size_t checkOffset = StagingFolder::manifestSlotLength - 1 - checkLength;

std::string checkOf(std::string_view text) {
    const SHA256Digest digest = sha256(text);
    std::string check;
    check.reserve(checkLength);
    for (std::size_t index = 0; index < checkBytes; ++index) {
        for (int shift = 6; shift >= 0; shift -= 2) {
            check += checkSymbols[(digest[index] >> shift) & 3];
        }
    }
    return check;
}

// The slot at the temporary name, open as `flags` where it is one: a regular file of the slot's length with
// no other name, so that nothing outside the staging folder changes with it; nullopt where nothing is there,
// a link is, or anything else.
std::optional<FileDescriptor> openSlot(const LocalFolder& staging, int flags) {
    FileDescriptor fd;
    try {
        fd = staging.openFile(DownloadWorkArea::manifestTemporaryName, flags | O_NONBLOCK);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory ||
            error.code() == std::errc::too_many_symbolic_link_levels) {
            return std::nullopt;
        }
        throw;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 ||
        status.st_size != static_cast<off_t>(StagingFolder::manifestSlotLength)) {
        return std::nullopt;
    }
    return fd;
}

// `text` padded with spaces to the slot's length.
std::string padded(std::string_view text) {
    std::string page(text);
    if (page.size() < StagingFolder::manifestSlotLength) {
        page.append(StagingFolder::manifestSlotLength - page.size(), ' ');
    }
    return page;
}

// Writes `text` into the slot makeManifestSlot left at the temporary name and flushes its data, returning
// true; false, having flushed nothing, where what is there is no slot or cannot be written. A failed flush is
// thrown, like a new file's.
bool writeIntoSlot(const LocalFolder& staging, std::string_view text, FolderSyncs& syncs,
                   const FolderSyncs::Mark& since) {
    std::optional<FileDescriptor> fd;
    try {
        fd = openSlot(staging, O_WRONLY);
        if (!fd) {
            return false;
        }
        const std::string page = padded(text);
        writeAll(fd->get(), page.data(), page.size());
    } catch (const std::system_error&) {
        return false;
    }
    syncs.syncFileData(fd->get(), since);
    return true;
}

constexpr mode_t placeholderMode = 0700;

// Whether an item left aside without a record of where it came from (by a build that kept none) is this
// code's to remove: empty, or proven by an identity the manifest records (judged as where it came from).
bool isOwnAsideItem(int fd, const struct stat& status, const ItemOwnership& owner,
                    const std::optional<DownloadManifest>& manifest) {
    if (status.st_size == 0) {
        return true;
    }
    if (!manifest) {
        return false;
    }
    const LocalIdentity current = owner.identityOf(fd);
    for (std::size_t index = 0; index < manifest->entries.size(); ++index) {
        if (owner.isOurs(ItemRecord::ofEntry(*manifest, index), current, ItemOwnership::Place::visible, fd)) {
            return true;
        }
    }
    return false;
}

} // namespace

std::pair<const LocalFolder*, std::string> StagingFolder::placeholderSource(const DownloadManifest& manifest,
                                                                            const LocalFolder& destination,
                                                                            const LocalFolder& staging) {
    if (manifest.temporaryName && *manifest.temporaryName != manifest.placeholder->name) {
        return {&destination, *manifest.temporaryName}; // the publication
    }
    return {&staging, std::string(DownloadWorkArea::payloadName)}; // the move into the destination
}

std::optional<std::string> StagingFolder::readManifest(const LocalFolder& staging) {
    FileDescriptor fd;
    try {
        fd = staging.openFile(DownloadWorkArea::manifestName, O_RDONLY);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) {
            return std::nullopt;
        }
        throw;
    }
    return readAll(fd.get());
}

std::optional<DownloadManifest> StagingFolder::decodedManifest(const LocalFolder& staging) {
    if (std::optional<DownloadManifest> record = slotRecord(staging)) {
        return record;
    }
    const std::optional<std::string> text = readManifest(staging);
    if (!text) {
        return std::nullopt;
    }
    try {
        return decodeManifest(*text);
    } catch (const JsonDecodingError&) {
        return std::nullopt;
    }
}

void StagingFolder::writeManifest(const LocalFolder& staging, std::string_view text, FolderSyncs& syncs,
                                  const FolderSyncs::Mark& since, const std::function<void()>& beforeRename,
                                  bool leaveSlot) {
    try {
        // A name found taken holds the slot a preparation left, or what a crash left. Only the slot is
        // written into, and only where the disk takes the write: some refuse writes through a new open of a
        // file a killed writer left (fusefat after O_TRUNC), which would read as the folder refusing the
        // engine. Anything else there goes, and the file is made anew; nothing but this code puts items in
        // the staging folder. Only a name found taken is removed, so that a save costs no failing unlink.
        std::optional<FileDescriptor> fd = createManifestTemporary(staging);
        const bool intoSlot = !fd && writeIntoSlot(staging, text, syncs, since);
        if (!intoSlot) {
            if (!fd) {
                staging.removeFile(DownloadWorkArea::manifestTemporaryName);
                fd = staging.createFile(DownloadWorkArea::manifestTemporaryName, O_WRONLY, 0600);
            }
            writeAll(fd->get(), text.data(), text.size());
            syncs.syncFile(fd->get(), since);
        }
        // The rename is what makes the text's claims visible: a power loss before it leaves the old
        // manifest, after it the new one, whose claims are durable by then.
        if (beforeRename) {
            beforeRename();
        }
        staging.replace(DownloadWorkArea::manifestTemporaryName, DownloadWorkArea::manifestName);
    } catch (...) {
        staging.removeFile(DownloadWorkArea::manifestTemporaryName);
        throw;
    }
    if (leaveSlot) {
        makeManifestSlot(staging);
    }
    syncs.sync(staging, since);
}

bool StagingFolder::saveIntoSlot(const LocalFolder& staging, std::string_view text, FolderSyncs& syncs,
                                 const FolderSyncs::Mark& since, const std::function<void()>& awaitClaims) {
    if (text.size() > checkOffset) {
        return false;
    }
    std::optional<FileDescriptor> fd;
    try {
        fd = openSlot(staging, O_WRONLY);
    } catch (const std::system_error&) {
        return false;
    }
    if (!fd) {
        return false;
    }
    const auto removeSlot = [&] {
        fd.reset();
        staging.removeFile(DownloadWorkArea::manifestTemporaryName);
    };
    // What the record claims is durable before the record is written: a record found in the slot is one to
    // take as it is, as a manifest is.
    if (awaitClaims) {
        awaitClaims();
    }
    try {
        std::string page(text);
        page.append(checkOffset - text.size(), ' ');
        page += checkOf(text);
        page += slotRecordEnd;
        writeAll(fd->get(), page.data(), page.size());
    } catch (const std::system_error&) {
        // Some disks refuse writes through a new open of a file a killed writer left (fusefat): the save
        // makes its file anew instead, as where no slot waits.
        removeSlot();
        return false;
    }
    try {
        syncs.syncFileData(fd->get(), since);
    } catch (...) {
        // A record whose flush failed must not outlive the failure: the manifest stays the record.
        removeSlot();
        throw;
    }
    return true;
}

std::optional<DownloadManifest> StagingFolder::slotRecord(const LocalFolder& staging) {
    const std::optional<FileDescriptor> fd = openSlot(staging, O_RDONLY);
    if (!fd) {
        return std::nullopt;
    }
    const std::string page = readAll(fd->get());
    if (page.size() != manifestSlotLength || page.back() != slotRecordEnd) {
        return std::nullopt;
    }
    const std::size_t end = page.find_last_not_of(' ', checkOffset - 1);
    if (end == std::string::npos) {
        return std::nullopt;
    }
    const std::string_view text(page.data(), end + 1);
    if (page.compare(checkOffset, checkLength, checkOf(text)) != 0) {
        return std::nullopt;
    }
    try {
        return decodeManifest(text);
    } catch (const JsonDecodingError&) {
        return std::nullopt;
    }
}

void StagingFolder::settleSlotRecord(const LocalFolder& staging, FolderSyncs& syncs,
                                     const FolderSyncs::Mark& since, bool flushed) {
    if (!flushed) {
        // Found after a stop that may have come before the save's flush returned.
        const std::optional<FileDescriptor> fd = openSlot(staging, O_RDONLY);
        if (!fd) {
            return; // gone since it was read: the manifest is the record
        }
        syncs.syncFileData(fd->get(), since);
    }
    staging.replace(DownloadWorkArea::manifestTemporaryName, DownloadWorkArea::manifestName);
    syncs.sync(staging, since);
}

void StagingFolder::makeManifestSlot(const LocalFolder& staging) noexcept {
    try {
        // Whatever holds the name already is looked at by the save.
        if (const std::optional<FileDescriptor> fd = createManifestTemporary(staging)) {
            const std::string spaces(manifestSlotLength, ' ');
            writeAll(fd->get(), spaces.data(), spaces.size());
            // Its blocks are allocated now, and written while the preparation goes on.
            ::sync_file_range(fd->get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        }
    } catch (const std::exception&) {
    }
}

bool StagingFolder::holdsOnlyOwnItems(const LocalFolder& staging) {
    const std::vector<std::string> names = staging.names();
    return std::all_of(names.begin(), names.end(), [](const std::string& name) {
        return name == DownloadWorkArea::manifestName || name == DownloadWorkArea::manifestTemporaryName ||
               name == DownloadWorkArea::payloadName || ItemOwnership::isAsideName(name) ||
               ItemOwnership::isAsideRecordName(name) || name == probeName || name == probeLinkName ||
               name == probeFolderName || name == probeRenamedFolderName || name == probeTimesName;
    });
}

void StagingFolder::removeProbes(const LocalFolder& staging, const ItemOwnership& owner,
                                 const std::vector<std::string>& names) {
    // A probe leaves its items only where a crash cut it short: the listing answers for all five names.
    const auto listed = [&names](std::string_view name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    for (const std::string_view name : {probeName, probeLinkName, probeTimesName}) {
        if (listed(name)) {
            owner.removeEmptyFile(staging, name, staging);
        }
    }
    for (const std::string_view name : {probeFolderName, probeRenamedFolderName}) {
        if (!listed(name)) {
            continue;
        }
        const std::optional<struct stat> status = staging.itemStatus(name);
        if (!status || !S_ISDIR(status->st_mode)) {
            continue;
        }
        owner.removeEmptyFile(staging.openFolder(name), probeName, staging);
        ItemOwnership::removeEmptyFolder(staging, name);
    }
}

bool StagingFolder::empty(const LocalFolder& staging, const ItemOwnership& owner,
                          const std::optional<DownloadManifest>& manifest) {
    using Outcome = ItemOwnership::Outcome;
    Outcome payload = Outcome::absent;
    if (manifest) {
        payload = owner.removePayload(*manifest, staging, DownloadWorkArea::payloadName, staging,
                                      ItemOwnership::Place::staging);
    } else {
        // Made just before the first save, the payload is still empty.
        payload = owner.removeEmptyItem(staging, DownloadWorkArea::payloadName, staging);
    }
    const std::vector<std::string> names = staging.names();
    removeProbes(staging, owner, names);
    bool temporaryManifest = false;
    for (const std::string& name : names) {
        temporaryManifest = temporaryManifest || name == DownloadWorkArea::manifestTemporaryName;
        // One with a record belongs at the name it gives, where it could not go back yet.
        if (ItemOwnership::isAsideName(name) && !staging.itemStatus(ItemOwnership::asideRecordName(name))) {
            owner.removeFile(staging, name, staging, [&](int fd, const struct stat& status) {
                return isOwnAsideItem(fd, status, owner, manifest) ? ItemOwnership::Claim::ours
                                                                   : ItemOwnership::Claim::notOurs;
            });
        }
    }
    // The slot that holds the record is the record.
    if (temporaryManifest && (payload != Outcome::unproven || !slotRecord(staging))) {
        staging.removeFile(DownloadWorkArea::manifestTemporaryName);
    }
    // The record goes last, and only once nothing it may name stays.
    if (payload != Outcome::unproven) {
        staging.removeFile(DownloadWorkArea::manifestName);
    }
    return staging.isEmpty();
}

bool StagingFolder::removePlaceholder(const DownloadManifest& manifest, const LocalFolder& destination,
                                      const LocalFolder& staging, const ItemOwnership& owner,
                                      bool payloadGoes, const std::function<void()>& syncDestination) {
    if (!manifest.placeholder) {
        return false;
    }
    const std::string& name = manifest.placeholder->name;
    KeepBothPublisher::validateFileName(name);
    if (!destination.itemStatus(name)) {
        return false;
    }
    if (payloadGoes && manifest.placeholder->filling &&
        owner.removePayload(manifest, destination, name, staging, ItemOwnership::Place::visible) ==
            ItemOwnership::Outcome::removed) {
        // Filled by parts, the placeholder held the payload's items, which go with it.
        syncDestination();
        return true;
    }
    if (!payloadGoes) {
        // A payload that left its place was moved over the placeholder before the record of it went.
        const auto [sourceFolder, sourceName] = placeholderSource(manifest, destination, staging);
        if (!sourceFolder->itemStatus(sourceName)) {
            return false;
        }
    }
    if (owner.removeEmptyItem(destination, name, staging) != ItemOwnership::Outcome::removed) {
        return false;
    }
    syncDestination();
    return true;
}

void StagingFolder::saveAbsenceAgain(const LocalFolder& folder, const std::string& name, FolderSyncs& syncs,
                                     const FolderSyncs::Mark& since) {
    try {
        folder.createFolder(name, placeholderMode);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::file_exists) {
            return; // someone else's now
        }
        throw;
    }
    syncs.sync(folder, since);
    ItemOwnership::removeEmptyFolder(folder, name);
}

} // namespace quillmere
