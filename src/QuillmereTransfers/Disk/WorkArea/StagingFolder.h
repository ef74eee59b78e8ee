#pragma once

#include "QuillmereTransfers/Disk/DownloadManifest.h"
#include "QuillmereTransfers/Disk/FolderSyncs.h"
#include "QuillmereTransfers/Disk/ItemOwnership.h"
#include "QuillmereTransfers/Disk/LocalFolder.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// What a job's staging folder holds, shared by the work area that fills it and the clean-up that empties it:
// "manifest.json" (written through "manifest.json.tmp"), the "payload" until it moves out, items moved aside
// while they are examined with the records of where they came from (ItemOwnership), and the empty items of
// the one-time probes of the file system. Nothing else in it is this code's.
//
// The record of a single-file download may stand in the slot at "manifest.json.tmp" in place of the
// manifest, which then holds the record before it (saveIntoSlot): the slot's record is the newer one. It
// stays there until it is made the manifest (settleSlotRecord) before any other save, or the folder goes.
class StagingFolder {
public:
    StagingFolder() = delete;

    // The probes' items, always empty: a file and its link; a folder holding an empty file of the first name,
    // and the name that folder is renamed to; a file whose times are looked at. Named as nobody names an
    // item by chance, so that an empty item of someone else's is never taken for one of them; the plain
    // names ("probe" …) that older builds used are left alone, since nothing tells their items from someone
    // else's.
    static constexpr std::string_view probeName = ".quillmere-probe";
    static constexpr std::string_view probeLinkName = ".quillmere-probe link";
    static constexpr std::string_view probeFolderName = ".quillmere-probe folder";
    static constexpr std::string_view probeRenamedFolderName = ".quillmere-probe folder renamed";
    // The empty file that shows whether the disk's change times prove a file unwritten (KeptStamp).
    static constexpr std::string_view probeTimesName = ".quillmere-probe times";

    // Removes what a crash left of the probes: an empty file at a probe's name, and a probe folder that holds
    // nothing else. Anything else there stays. `names`: the folder's names, just listed; only the probes'
    // names among them are looked at.
    static void removeProbes(const LocalFolder& staging, const ItemOwnership& owner,
                             const std::vector<std::string>& names);

    // The manifest's text, or nullopt when there is none. Other failures to read pass unchanged. The slot's
    // record, if any, is not looked at.
    static std::optional<std::string> readManifest(const LocalFolder& staging);
    // The folder's newest record: the slot's, else the manifest; nullopt when there is none or its text is
    // not a manifest.
    static std::optional<DownloadManifest> decodedManifest(const LocalFolder& staging);
    // Writes the manifest durably: a complete new text replaces the old one, and the folder is synced through
    // `syncs`, covering what changed since `since`. `beforeRename`, when given, runs once the new text is
    // durable under the temporary name, and the text takes the manifest's name only after it returned: it
    // waits for what the text claims to be durable too (the data it counts, flushed meanwhile). Should it
    // throw, the manifest stays as it was and its failure is thrown.
    //
    // The text goes into a new file at the temporary name, or into the slot a preparation left there
    // (makeManifestSlot): written over in place, padded with spaces to the slot's length (whitespace after
    // the text, which JSON allows), and only its data flushed.
    //
    // `leaveSlot`: the slot is made once the text has the manifest's name, before the folder's sync, which
    // makes its name durable with the manifest's (a preparation's first save).
    static void writeManifest(const LocalFolder& staging, std::string_view text, FolderSyncs& syncs,
                              const FolderSyncs::Mark& since, const std::function<void()>& beforeRename = {},
                              bool leaveSlot = false);

    // Writes `text`, a single-file download's record, into the slot as the folder's record, once
    // `awaitClaims` returned (what the text claims is durable), and returns true once the record is durable
    // there: no rename and no folder sync, so the save costs the flush of one page of data whose blocks are
    // in place. False, having written nothing, where no slot is there or the text does not fit in it.
    //
    // The slot's name must be durable already: only a slot that a preparation left through writeManifest,
    // whose sync returned, is written into. The text is written over the slot's page in place, followed by
    // spaces, a check of the text written in whitespace and a line break, and only its data is flushed. A
    // power loss during the write leaves no record there (slotRecord tells a page cut short), and the
    // manifest stays the record, as when a power loss takes a new manifest's rename. Should anything fail,
    // the slot goes, and the manifest stays the record: a write the disk refuses returns false, a failed
    // flush or claim is thrown.
    static bool saveIntoSlot(const LocalFolder& staging, std::string_view text, FolderSyncs& syncs,
                             const FolderSyncs::Mark& since, const std::function<void()>& awaitClaims);
    // The record saveIntoSlot left in the slot, or nullopt where the slot holds none: a page of the slot's
    // length holding a manifest's text that its check matches. Spaces alone, a save cut short, a page whose
    // sectors did not all reach the disk, or the text of a save cut short before its rename is no record. A
    // missing slot or a link is none; other failures to read pass unchanged.
    static std::optional<DownloadManifest> slotRecord(const LocalFolder& staging);
    // Makes the slot's record the manifest: renamed over it, the folder synced. `flushed`: the record's save
    // returned, in this run; otherwise its page is flushed first.
    static void settleSlotRecord(const LocalFolder& staging, FolderSyncs& syncs,
                                 const FolderSyncs::Mark& since, bool flushed);

    // The length of the slot makeManifestSlot leaves: a page, more than a single file's manifest takes.
    static constexpr std::size_t manifestSlotLength = 4096;
    // Leaves a slot at the manifest's temporary name for the next save to write into: a file of
    // manifestSlotLength spaces whose write-back is begun now, so that when that save comes the file's blocks
    // are in place and its flush commits nothing: the first save of a run costs a flush of its data, not of
    // a new file. A save writes only into a regular file of the slot's length with no other name; anything
    // else at the name is made anew, as after a crash. Best effort: where the slot cannot be made, whatever
    // it left is such a leftover, and the next save makes its file as any other. Made through writeManifest's
    // `leaveSlot`.
    static void makeManifestSlot(const LocalFolder& staging) noexcept;

    // Whether every item in the folder is one this code puts in a staging folder.
    static bool holdsOnlyOwnItems(const LocalFolder& staging);

    // Removes this code's items from the folder: the payload as the manifest records it (without one, only
    // an empty payload, the kind made just before the first save), what is left of the probes, the items
    // moved aside without a record of where they came from that a recorded identity proves or that are
    // empty, the manifest's temporary file, and the manifest last, while nothing it records stays (nor the
    // slot while it holds the record: `manifest` is then the slot's). Returns
    // whether the folder is empty now; what stays is someone else's, or an item that could not go back to
    // its name.
    static bool empty(const LocalFolder& staging, const ItemOwnership& owner,
                      const std::optional<DownloadManifest>& manifest);

    // Removes the manifest's placeholder, an empty folder or file at the name it announced, where it is no
    // longer wanted: when `payloadGoes` (the payload is being removed anyway), or while the payload is still
    // where its move started, so that the move did not happen. A name that holds anything else stays.
    // A placeholder being filled by parts holds the payload's items: when the payload goes, they go as the
    // payload's would (ItemOwnership::removePayload). `syncDestination` runs after a removal. Returns
    // whether one was removed.
    static bool removePlaceholder(const DownloadManifest& manifest, const LocalFolder& destination,
                                  const LocalFolder& staging, const ItemOwnership& owner, bool payloadGoes,
                                  const std::function<void()>& syncDestination);

    // Where the payload was when the move that the manifest's placeholder was made for started: the staging
    // folder's "payload" for the move into the destination folder, else the temporary name.
    static std::pair<const LocalFolder*, std::string> placeholderSource(const DownloadManifest& manifest,
                                                                        const LocalFolder& destination,
                                                                        const LocalFolder& staging);

    // A removal whose folder sync failed is saved only once its name changes again and a sync sees the
    // change: the free `name` in `folder` is taken by an empty folder, synced (a change made after `since`),
    // and freed again (the caller syncs that). A name someone else took meanwhile is left alone.
    static void saveAbsenceAgain(const LocalFolder& folder, const std::string& name, FolderSyncs& syncs,
                                 const FolderSyncs::Mark& since);
};

} // namespace quillmere
