#include "QuillmereTransfers/Disk/KeptBytesCheck.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadWorkArea.h"

#include <system_error>

namespace quillmere {

bool DownloadWorkArea::leaveChangedBeside(const TransferJob& job, const KeptBytesCheck& check) {
    if (!check.foundChanged()) {
        return false;
    }
    // The check knows a file by the open it holds of it: an entry's file is the one found changed where its
    // recorded name still leads to that item.
    std::vector<std::size_t> changed;
    for (std::size_t index = 0; index < manifest_.entries.size(); ++index) {
        const DownloadManifest::Entry& entry = manifest_.entries[index];
        if (entry.kind != RemoteEntryKind::file || !entry.identity || entry.durableBytes == 0) {
            continue;
        }
        try {
            auto [parent, name] = parentOf(index);
            const FileDescriptor item = parent.openItem(name);
            if (check.verdictOf(item.get()) == KeptBytesCheck::Verdict::changed) {
                changed.push_back(index);
            }
        } catch (const std::system_error&) {
            // Gone meanwhile: the publication's own proof meets it.
        }
    }
    if (changed.empty()) {
        return false;
    }
    if (changed.front() == 0) {
        // The payload file itself: it stays at its temporary name, and the download starts over beside it.
        startBeside(job, UnprovenItem::Why::bytesChanged);
        materializeMissing();
        moveIntoDestination(job.destination.preferredFileName, false);
        return true;
    }
    if (isFilling() || payloadPlace() != ItemOwnership::Place::visible) {
        throw DownloadError::stagingChanged(); // nowhere to leave it beside
    }
    for (const std::size_t index : changed) {
        const auto [parent, name] = parentOf(index);
        leaveItemBeside(index, parent);
    }
    // The free names are announced before anything is made at them.
    save();
    makeSetAside(std::move(changed));
    return true;
}

} // namespace quillmere
