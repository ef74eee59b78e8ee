#pragma once

#include "QuillmereCore/RemoteEntry.h"
#include "QuillmereCore/UUID.h"
#include "QuillmereTransfers/Disk/DownloadManifest.h"
#include "QuillmereTransfers/Disk/FolderSyncs.h"
#include "QuillmereTransfers/Disk/ItemOwnership.h"
#include "QuillmereTransfers/Disk/LocalFolder.h"
#include "QuillmereTransfers/Job/DownloadError.h"
#include "QuillmereTransfers/Job/TransferJob.h"
#include "QuillmereTransfers/Job/URL.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere {

class ChangedFolders;
class CompletedStaging;

// The durable steps of a staging folder, in the order one download meets them. An observer sees each one
// right after it is on disk; crash tests end the process there.
enum class StagingStep {
    temporaryNameSaved, // the name the payload is about to take in the destination folder is recorded
    payloadMoved,       // the payload sits under that name in the destination folder
    itemsCreated,       // new local items and their identities are recorded
    progressSaved,      // file data and the manifest that counts it are durable
    publicationPlanned, // the final name the payload is about to take is recorded
    publicationMoved,   // the payload sits under its final name, which is durable
    published,          // publication is done; the planned destination holding the payload records it
    // Steps of a move where the file system cannot rename without replacing (either move of the payload):
    linkMade,        // a file payload is linked, durably, under the name it is moving to; its old name stays
    placeholderMade, // an empty folder or file, its name announced in the manifest, holds the name the
                     // payload is moving to
    // A step of a folder moving item by item into its placeholder (which a sync covers once all have moved):
    partMoved, // one more of its files is in the placeholder
    // Not a durable step: a one-time probe of the file system (links, folder renames) holds its empty items
    // in the staging folder, where a crash leaves them for the next start to remove.
    probeItemsMade,
};
using StagingObserver = std::function<void(StagingStep)>;

// How the payload is moved where nothing may be replaced.
enum class ExclusiveRenames {
    // An exclusive rename (RENAME_NOREPLACE); the two steps of the fallback where the file system refuses
    // one.
    whereSupported,
    // Always the fallback, as on a file system that refuses exclusive renames.
    refused,
    // Always the fallback without links, as on a file system that refuses exclusive renames and links
    // (exFAT, FAT): a file moves as a folder does.
    refusedWithoutLinks,
};

// One job's opened staging folder: a hidden folder ".quillmere-<job id>.download" in the destination folder
// holding "manifest.json" and, until it moves out, the "payload". The payload is assembled in the destination
// folder under a visible ".partial" name and finally published under its own name or a numbered variant.
//
// Every step that cannot be undone is preceded by a durable save that lets prepare() recognise it after a
// crash, and nothing is recorded before it is durable: data before the byte count that covers it, a created
// or moved item (its folder's entry synced) before its identity or name. A name is announced before anything
// is made at it: a new item's, in the listing that adds its entry; a move's placeholder, in a save of its
// own. Whatever a crash leaves unrecorded at an announced name is this code's only while empty, and only
// then is it made anew or removed. Local items are reached from the destination folder's descriptor without
// following links. Nothing is ever replaced in the destination, and nothing there is removed but through
// ItemOwnership.
//
// Every sync goes through the engine's FolderSyncs, and covers only what this work area did since it was
// prepared: after a failed sync on the destination's file system, whoever made it, every later sync of the
// work area fails, and the next attempt prepares anew what the failure may have dropped.
//
// A work area is used by one thread at a time; two jobs never share one. Errors: DownloadError,
// DestinationPublicationError, and the file system's std::system_error unchanged.
class DownloadWorkArea {
public:
    static constexpr std::string_view currentPrefix = ".quillmere-";
    static constexpr std::string_view previousPrefix = ".quillmore-";
    static constexpr std::string_view stagingSuffix = ".download";
    static constexpr std::string_view manifestName = "manifest.json";
    static constexpr std::string_view manifestTemporaryName = "manifest.json.tmp";
    static constexpr std::string_view payloadName = "payload";
    static constexpr std::string_view partialExtension = ".partial";

    DownloadWorkArea(DownloadWorkArea&&) noexcept = default;
    DownloadWorkArea& operator=(DownloadWorkArea&&) noexcept = default;

    // The job's staging folder in `destinationFolder`: the older ".quillmore-" folder when an item of that
    // name exists, else the ".quillmere-" one. Creates nothing.
    static URL stagingFolder(const UUID& jobID, const URL& destinationFolder);
    // Whether an item stands at the job's staging folder name in `destinationFolder`: an attempt made
    // something there before. Any failure to look counts as true.
    static bool hasStagingFolder(const UUID& jobID, const URL& destinationFolder);
    // The job named by a staging folder name of either prefix, or nullopt.
    static std::optional<UUID> stagingJobID(std::string_view name);
    // The path of a destination folder, or of a folder in it; a URL that is no file path is
    // DestinationPublicationError::Case::invalidLocation.
    static std::string folderPath(const URL& folder);

    // Which files materializeMissing() makes: all, or (whenCopied) only the payload, leaving the files below
    // it to materializeFiles() as the copy comes to them.
    enum class NewFiles { now, whenCopied };
    using ItemsMade = std::function<void(std::size_t made, std::size_t total)>;

    // Creates or reopens the job's staging folder in the resolved destination folder, checks that the local
    // data is what the manifest records (recovering from a crash at any step), starts over after a restart,
    // and moves the payload into the destination folder under a free ".partial" name. A temporary item that
    // only may be the payload (ItemOwnership::Claim::unproven) is left as it is, and the download starts
    // over beside it (see unprovenItem()); an item below it that shows what the download never wrote there
    // is left as it is alone, and its entry is made anew beside it (manifest().changedItems). A move that a
    // crash cut short in its fallback steps is finished or undone here; an entry whose item is gone is made
    // again, to be fetched whole. Nothing of an earlier work area is remembered: a start and a Resume prove
    // what they find alike. `syncs`, the engine's syncs and their record of failures, shared with others who
    // publish into the folder at once; `identityAttributes`, how identities are read (the file system's when
    // null). Kept bytes are read through `check` where one is given (KeptBytesCheck): those of the items the
    // download goes on with beside the transfer, while publish() and leaveOutMissing() wait for their
    // verdicts.
    static DownloadWorkArea prepare(const TransferJob& job, const URL& destinationFolder,
                                    StagingObserver observer = {},
                                    std::shared_ptr<FolderSyncs> syncs = nullptr,
                                    std::shared_ptr<const IdentityAttributes> identityAttributes = nullptr,
                                    ExclusiveRenames renames = ExclusiveRenames::whereSupported,
                                    NewFiles newFiles = NewFiles::now,
                                    std::shared_ptr<KeptBytesCheck> check = nullptr);

    // Throws stagingChanged unless `name` can be a temporary name this code gives: a valid, visible file
    // name ending in ".partial".
    static void checkTemporaryName(std::string_view name);

    const URL& destinationFolder() const { return destinationURL_; }
    const URL& directory() const { return directory_; }
    URL manifestURL() const;
    const DownloadManifest& manifest() const { return manifest_; }
    // A temporary item that prepare() found unproven and left beside the new one.
    struct UnprovenItem {
        enum class Why {
            notAsRecorded,          // it shows what the download never wrote there
            bytesChanged,           // a file's kept bytes are no longer those the download wrote
            placeholderHoldsOthers, // a folder at the placeholder's name holds what is not the download's
        };
        std::string name;
        Why why = Why::notAsRecorded;

        bool bytesChanged() const { return why == Why::bytesChanged; }
    };
    // Nullopt when prepare() found none.
    const std::optional<UnprovenItem>& unprovenItem() const { return unprovenItem_; }
    // Changes become durable with save().
    DownloadManifest& manifest() { return manifest_; }

    // Where the payload lives now: under its temporary name in the destination folder once moved, else in
    // the staging folder.
    URL payloadURL() const;
    URL localURL(std::size_t index) const;

    // Writes the manifest atomically and durably; returns the length of its text. Writes nothing when the
    // text is what this work area last saved.
    std::size_t save();
    // save() in two steps, for callers that change the manifest under a lock of their own: the text, made
    // under that lock, and its durable write, made outside it (one at a time).
    std::string encodedManifest();
    std::size_t saveEncoded(std::string text);
    // save() of claims that hold only once `awaitClaims` has returned: it waits for what makes them true
    // (the flush of the data they count), which runs meanwhile. The new text is written and flushed under
    // the temporary name, and takes the manifest's name only after `awaitClaims` returned, so that no power
    // loss leaves a manifest that claims more than is durable. Should either fail, the manifest on disk
    // stays as it was, and so does the in-memory plan of a publication that this save would have added (it
    // rests on the claims, which the caller takes back).
    std::size_t saveClaims(const std::function<void()>& awaitClaims);
    // Makes every write so far to the destination's file system durable: one flush for many files.
    void syncFileSystem() const;
    // Makes the data written so far to the open file `fd`, one of the entries' files, durable.
    void syncFile(int fd) const;
    // Lets the observer see a durable step taken by the file copy.
    void notify(StagingStep step) const;
    // Creates the entry's local item when it has no identity yet and records the identity, returning true;
    // otherwise checks the recorded item is still there unchanged. An item below the payload that is not
    // the download's own stays, and the entry's item is made under a free name beside it (true). An empty
    // item of the entry's kind left unrecorded (a crash, or a failed sync of its folder) is made anew:
    // nothing says its name is durable.
    bool materializeEntry(std::size_t index);
    // Removes this code's items from the staging folder (StagingFolder::empty, as `recorded` records them)
    // and forgets what was saved. The in-memory manifest is left alone.
    void reset(const std::optional<DownloadManifest>& recorded);

    // Merges the server's listing of the folder entry at `parentIndex`: children sorted by name, links and
    // other kinds skipped, each new item given a local name free within the folder. Enforces the folder
    // download limits, then saves, creates the new items and saves their identities.
    void addListing(const std::vector<RemoteEntry>& children, std::size_t parentIndex);
    // The merge of addListing alone, in memory: nothing is saved or created. Fails with nothing changed.
    // Returns the index of the first new entry. `unreadable` items the server listed in a form that could
    // not be read, and the files and folders whose paths `requestable` (when given) refuses, are left out and
    // recorded apart from the skipped ones, so that the download says which it left out and why.
    std::size_t mergeListing(const std::vector<RemoteEntry>& children, std::size_t parentIndex,
                             std::size_t unreadable = 0,
                             const std::function<bool(const std::string& path)>& requestable = {});
    // Checks every recorded item and creates the missing ones, level by level from the top, saving after
    // each level that recorded identities. A crash therefore never leaves an unrecorded folder that already
    // holds items: whatever the next preparation finds unrecorded is empty and is made anew. A
    // `temporaryName` is recorded in the save of the last level, when that level made anything (the payload
    // is still in the staging folder then); returns whether it was. An item whose name the disk refuses
    // (LocalFolder::refusesName) leaves the download with everything below it, its remote path recorded
    // as refused: the rest goes on without it.
    //
    // With `NewFiles::whenCopied`, files below the payload that have no item yet are left for
    // materializeFiles() (the payload and every folder are still made): the copy makes them as it comes to
    // them. `itemsMade`, when given, hears after each item made how many were made of how many to make.
    bool materializeMissing(const std::optional<std::string>& temporaryName = std::nullopt,
                            NewFiles newFiles = NewFiles::now, const ItemsMade& itemsMade = {});
    // Makes the items of the file entries at `indices` that have none yet, in the folders materializeMissing
    // made, as it does: one sync and one save for all of them. A file whose name the disk refuses leaves the
    // download (its entry goes, so later indices move down), its remote path recorded as refused.
    void materializeFiles(const std::vector<std::size_t>& indices);
    // Leaves out of the download the entries at `indices` (never the root), items the server listed and then
    // could not find, with everything below them: their remote paths are recorded as missing, the manifest
    // is saved without them, and then their local items go where this work area claims them (an empty
    // folder; a file its record proves). An item that stays is no entry's: publication leaves it behind.
    void leaveOutMissing(std::vector<std::size_t> indices);
    // Moves the completed payload to `preferredName`, or its first free numbered variant, in the destination
    // folder, records the publication durably and returns its URL. Idempotent once published.
    //
    // A folder moves as one only where it holds the download's items alone, each proven its own and, for a
    // file, complete; otherwise (and where folders lose what they hold when renamed) it moves item by item
    // into a new folder at the final name, which only such items enter. What does not stays where it is:
    // the entries whose items stayed are to be fetched again into the new folder, and publish() gives
    // nullopt until they are (materializeMissing(), the copy, then publish() again).
    std::optional<URL> publish(std::string_view preferredName);
    // Leaves every file whose kept bytes `check` found changed exactly as it is, and makes its entry's item
    // anew beside it, fetched from nothing (the payload itself: the download starts over beside it, as
    // unprovenItem() says). Returns whether there was any.
    bool leaveChangedBeside(const TransferJob& job, const KeptBytesCheck& check);
    // The attempt's reading of kept bytes that prepare() was given, or null.
    KeptBytesCheck* keptBytesCheck() const { return owner_.keptBytesCheck(); }
    // What the last move by parts left where the payload was: the item's name in the destination folder
    // and how many items below it are not the download's own, proven and complete.
    struct KeptItems {
        std::string item;
        std::size_t count = 0;
    };
    const std::optional<KeptItems>& keptItems() const { return keptItems_; }

    // Whether the destination folder's path still leads to the folder this work area holds open, and the
    // staging folder's name there to the staging folder it holds. Everything is reached through the held
    // folders, so a folder renamed, removed or unmounted (lazily too) under the download goes on taking its
    // writes; only this tells that the user no longer finds them at the path the job names. Any failure
    // to look counts as false. Safe beside the work area's other users: it changes nothing.
    bool reachesItsFolders() const;

    // Once the download is published, hands its staging folder, held open, to the removal that follows the
    // job's completion (CompletedStaging). Nullptr where it is not published, or where the manifest still
    // announces a placeholder, which only the full removal weighs. The work area is of no further use.
    std::shared_ptr<CompletedStaging> releaseCompleted();

    // An entry's item that a step after prepare() found no longer as the download recorded it: gone, or
    // showing what the download never wrote there. The next prepare() judges it as it judges every item,
    // and sets it aside alone or makes it again.
    struct EntryItemChanged : DownloadError {
        explicit EntryItemChanged(std::size_t index)
            : DownloadError(DownloadError::Case::stagingChanged), index(index) {}
        std::size_t index;
    };

    // An entry's local file open for writing, with the identity read through that open.
    struct EntryFile {
        FileDescriptor fd;
        LocalIdentity identity;
    };
    // The entry's local file opened for reading and writing, checked on the open descriptor to be the
    // regular file the manifest recorded (isOwnItem; EntryItemChanged where it is not, or gone).
    EntryFile openEntryFile(std::size_t index) const;
    // What a copy left of a file it let go of, for the manifest: its seal where the file's identity proves
    // nothing, and its size and change time.
    struct LeftFile {
        std::optional<ItemSeal> seal;
        std::optional<KeptStamp> stamp;
    };
    // Closes `writer`, the entry's file as openEntryFile opened it, and remembers the file as it is now for
    // the rest of this attempt (publication), its bytes as the attempt's own: through a new open of its
    // name, checked against the writer before it closes. Returns what it left, for the manifest to record
    // (nothing where a file whose name no longer leads to it is not sealed).
    LeftFile letGoOfEntryFile(std::size_t index, EntryFile& writer) const;

private:
    // Where prepare() finds the payload of a manifest that names a temporary name for it.
    enum class PayloadFound {
        atTemporaryName, // moved there, or to be made there
        inStagingFolder, // the move never happened, or only its link did
        unproven,        // at the temporary name, an item that shows what the download never wrote there
        changed,         // at the temporary name, the payload file whose kept bytes someone changed
    };

    // An entry's item that only may be the download's (ItemOwnership::Claim::unproven). Where prepare()
    // does not start beside the payload for it, the job stops as for any item that changed.
    struct UnprovenEntry : DownloadError {
        explicit UnprovenEntry(UnprovenItem::Why why)
            : DownloadError(DownloadError::Case::stagingChanged), why(why) {}
        UnprovenItem::Why why;
    };

    DownloadWorkArea(LocalFolder destination, URL destinationURL, std::string stagingName,
                     StagingObserver observer, ItemOwnership owner);

    const IdentityAttributes& attributes() const { return owner_.attributes(); }
    // Where the payload is: in the staging folder until it moves out.
    ItemOwnership::Place payloadPlace() const;
    // Whether `current`, read from `item` (the item open now) at the entry's place, is its item as surely
    // as writing into it needs (ItemOwnership: proven, sealed by this run and unchanged since, or matching
    // in the staging folder).
    bool isOwnItem(std::size_t index, const LocalIdentity& current, int item) const;
    // Records the entry's item, open as `item`, as made, found or changed by this run.
    void markOwnItem(std::size_t index, int item) const;
    // Records in the manifest, for the next save, the entry's item open as `item` (a folder, or a file just
    // made) as the run leaves it now: what proves it the download's at a later start where its identity
    // proves nothing.
    void sealItem(std::size_t index, int item);
    // Records, for sealChangedFolders, that the folder holding entry `index`, open as `parent`, changed.
    void noteFolderChanged(std::size_t index, int parent);
    // Gives the folders noted as changed their seals as they were last seen; every save does.
    void sealChangedFolders();
    // The folder holding the payload and the payload's name in it.
    std::pair<const LocalFolder*, std::string> payloadLocation() const;
    // The folder holding the entry's local item, opened without following links, and the item's name.
    std::pair<LocalFolder, std::string> parentOf(std::size_t index) const;
    // What materialize did with an entry.
    enum class Materialized {
        found,    // its item is there, the download's own
        made,     // its item was made; the caller syncs its folder and records it
        setAside, // its item shows what the download never wrote there and stays as it is, or is gone: the
                  // entry took a free name beside it, or keeps its own with nothing that proves an item,
                  // which the caller announces with a save before makeSetAside
    };
    // Like materializeEntry, leaving the sync of a changed folder to the caller through `changedFolders`.
    Materialized materialize(std::size_t index, ChangedFolders& changedFolders);
    // The entry's item stays as it is, the entry takes a free name beside it (leaveItemBeside), where the
    // payload is in the destination folder and below its top; elsewhere `otherwise` is thrown.
    template <typename Error>
    Materialized setAside(std::size_t index, const LocalFolder& parent, const Error& otherwise);
    // Records the entry's item, in `parent`, as left where it is, and gives the entry, with everything
    // below it, a name free in that folder and nothing that proves an item (all of it is fetched anew).
    void leaveItemBeside(std::size_t index, const LocalFolder& parent);
    // Forgets everything that proves an item of the entry at `index` and of every entry below it: each is
    // made anew and fetched whole.
    void forgetItems(std::size_t index);
    // Makes the items of the entries at `indices`, set aside under names a save announced: synced, then
    // recorded.
    void makeSetAside(std::vector<std::size_t> indices);
    // Syncs the folders the entries at `made` were just made in (all but `syncedNext`); should that fail,
    // the entries forget their identities, so that a later materialize makes their items again.
    void syncMadeItems(ChangedFolders& changedFolders, const std::vector<std::size_t>& made,
                       const LocalFolder* syncedNext);
    // Forgets, for every save to come, the identities and seals of the entries at `made`, whose items no
    // sync covered, and the folders' seals taken since `folderSeals` were.
    void forgetUnsynced(const std::vector<std::size_t>& made,
                        std::map<std::vector<std::string>, ItemSeal> folderSeals);
    // materializeMissing() of the entries at `indices`, in order.
    bool materializeLevels(const std::vector<std::size_t>& indices,
                           const std::optional<std::string>& temporaryName, const ItemsMade& itemsMade);
    // Materialises the entries in [first, end), all of one level, and saves once when any identity was
    // recorded.
    void materializeRange(std::size_t first, std::size_t end);
    // Makes the destination folder's entries durable, sharing the sync when others ask at once.
    void syncDestination() const;
    // Makes the staging folder's entries durable.
    void syncStaging() const;
    // Writes `text` as the manifest unless it is what was saved last; `beforeRename` as
    // StagingFolder::writeManifest runs it, and always. A single-file download's first save where a slot
    // whose name is durable waits goes into it as the record (StagingFolder::saveIntoSlot); the save after
    // it first makes that record the manifest.
    std::size_t write(std::string text, const std::function<void()>& beforeRename);
    // Whether the manifest's record may stand in the slot: a single file, moving through no placeholder.
    bool recordFitsSlot() const;
    // Makes the record a run left in the slot, where there is one, the manifest. Returns whether a slot may
    // still be there, holding no record.
    bool takeUpSlotRecord();

    // Whether the payload, a folder, is being moved item by item into the manifest's placeholder: the
    // placeholder is then where the payload lives, and what has not moved yet is where the move started.
    bool isFilling() const { return manifest_.placeholder && manifest_.placeholder->filling; }
    // Whether the folder payload `name` in `folder` holds the entries' items alone, each claimed this
    // download's own (isOwnItem) and, for a complete file, of its recorded size.
    bool holdsOnlyOwnItems(const LocalFolder& folder, std::string_view name) const;
    // Whether the folder `name` in `folder` holds nothing but entries' items at their places, each of its
    // entry's kind, a complete file of its recorded size, and accepted by `accepts` (the entry's index, and
    // the item open and its identity); `everyEntry`: and every entry's item is there.
    using ItemCheck = std::function<bool(std::size_t index, const LocalIdentity& current, int item)>;
    bool holdsEntriesOnly(const LocalFolder& folder, std::string_view name, bool everyEntry,
                          const ItemCheck& accepts) const;
    // Whether the folder at the name of the placeholder being filled is the one announced, as far as
    // anything shows: proven the placeholder made there, empty, or, where nothing proves either way (a disk
    // whose numbers prove nothing), holding nothing but the entries' items that the fill moved there.
    bool isAnnouncedPlaceholder(const LocalFolder& folder, const std::string& name) const;
    // Whether the payload `name` in `folder` is the download's own as surely as a move as one needs
    // (isOwnItem); stagingChanged where it is neither a file nor a folder.
    bool isOwnPayload(const LocalFolder& folder, std::string_view name) const;
    // Whether the manifest saved before the move plans the publication at the target.
    enum class PlanSaved { no, yes };
    // Records the publication at `target`, the payload having moved there from `sourceFolder`: durably
    // unless `plan` says the saved plan names it and the manifest on disk is that plan still.
    URL recordPublication(const URL& target, const LocalFolder& sourceFolder, PlanSaved plan);
    // Goes on with a publication by parts that items to fetch again interrupted.
    std::optional<URL> finishPublicationByParts();

    // prepare()'s steps.
    void startOver(const DownloadManifest& previous);
    bool adoptPublished();
    // Whether the payload still lies at its temporary name, the download's own there, and is not the item
    // open as `finalItem` at the final name: then nothing was moved, and whatever is at the final name is
    // another item (an earlier copy of the same download, say), never taken for the publication.
    bool liesAtTemporaryName(int finalItem) const;
    // Whether the finished payload found at `finalName` in the destination folder, whose number proves
    // nothing, shows what the download published: a file as its seal records it (the number aside), a folder
    // holding every item of the download and nothing else, each a file of its recorded size.
    bool keepsWhatWasPublished(const std::string& finalName) const;
    PayloadFound findPayload();
    // Leaves the payload at its temporary name as unproven (`why`) and starts the download over, with a
    // fresh manifest, beside it.
    void startBeside(const TransferJob& job, UnprovenItem::Why why);

    // `firstNameSaved`: the manifest on disk records the first candidate name already. A name the
    // destination's disk refuses withdraws the work area (withdraw()) and throws
    // DestinationPublicationError nameRefused.
    void moveIntoDestination(std::string_view preferredFileName, bool firstNameSaved);
    // Removes this code's items from the staging folder, then the folder itself when nothing else is left
    // in it. The work area is of no further use.
    void withdraw();
    // Moves `sourceName` in `sourceFolder` to `targetName` in the destination folder unless that name is
    // taken, keeping the item's inode; the caller has recorded the target durably. Returns 0 or the error
    // number (EEXIST or ENOTEMPTY: taken). Where the file system cannot rename without replacing, a file is
    // linked under the target name, the link made durable, then its old name removed; a folder, and a file
    // where links are refused or do not keep the file's inode, takes the target with an empty placeholder,
    // announced in the manifest before it is made, then is renamed over it. prepare() finishes or undoes
    // whichever step a crash interrupted.
    // `byParts`: a folder moves item by item even where it could move as one.
    int moveExclusively(const LocalFolder& sourceFolder, std::string_view sourceName,
                        const std::string& targetName, bool byParts = false);
    int moveThroughLink(const LocalFolder& sourceFolder, std::string_view sourceName,
                        const std::string& targetName);
    int moveThroughPlaceholder(const LocalFolder& sourceFolder, std::string_view sourceName,
                               const std::string& targetName, bool isFolder, bool byParts = false);
    // Whether a link of a file is another name of the same inode on this file system: asked once, through
    // a link of an empty probe file in the staging folder.
    bool linksKeepIdentity();
    // Whether a folder keeps what it holds when renamed on this file system (FAT through FUSE loses it):
    // asked once, with an empty file in a folder of the staging folder.
    bool foldersKeepContentsWhenRenamed();
    // Moves the folder `sourceName` in `sourceFolder` into the announced placeholder `targetName` item by
    // item, entry by entry, and records the payload's folders where they are now. A file moves only where it
    // is the entry's own (isOwnItem) and, once complete, of its recorded size; an entry whose item stays,
    // or is gone, is to be fetched again, into the placeholder. Whatever is not an entry's item is never
    // looked at, and stays with the folders that hold it. Goes on with what a crash or an earlier fill left:
    // an item already in the placeholder stays there. Returns how many entries are to be fetched again.
    std::size_t fillPlaceholder(const LocalFolder& sourceFolder, std::string_view sourceName,
                                const std::string& targetName);
    // Moves the file entry `index` from `source` into `target`, the folders of its parent in the placeholder
    // and where the move started; returns whether it is in `target` now (moved, or there before).
    bool moveIntoPlaceholder(const LocalFolder& target, const std::optional<LocalFolder>& source,
                             std::size_t index, ItemOwnership::Place sourcePlace);
    // Goes on with a fill that a crash cut short (the manifest's placeholder says "filling"); the
    // placeholder stays announced while entries are to be fetched again into it. False, with nothing
    // touched, where the folder at the placeholder's name is not the one announced (isAnnouncedPlaceholder).
    bool finishFilling();
    // Leaves the folder at the name of the placeholder being filled, which is not the one announced, as it
    // is, and starts over: what is proven the download's own where the payload was goes.
    void startBesidePlaceholder();
    // Once every entry is complete, plans in memory the first name publish() will try, so that the save
    // that completes the download (the copy's last checkpoint) records it and publish() need not save it
    // alone. Never earlier: a planned name is where a preparation after a crash looks for the finished
    // payload, and only a complete one may be found there.
    void planPublicationWhenComplete();

    LocalFolder destination_;
    std::optional<LocalFolder> stagingFolder_;
    URL destinationURL_;
    std::string stagingName_;
    std::string preferredFileName_;
    URL directory_;
    DownloadManifest manifest_;
    std::string savedText_;     // the manifest's text as this work area last saved it
    bool leaveSlot_ = false;    // the next save leaves the slot (a preparation that made the staging folder)
    bool slotUsable_ = false;   // a slot whose name is durable waits, holding no record, for the next save
    bool recordInSlot_ = false; // the last save left the record in the slot
    StagingObserver observer_;
    std::shared_ptr<FolderSyncs> syncs_;
    FolderSyncs::Mark since_; // read before the work area changed anything
    ExclusiveRenames renames_ = ExclusiveRenames::whereSupported;
    ItemOwnership owner_;
    std::optional<bool> linksKeepIdentity_;
    std::optional<bool> foldersKeepContents_;
    bool lastMoveByParts_ = false; // the last move of the payload went item by item
    std::optional<UnprovenItem> unprovenItem_;
    std::optional<KeptItems> keptItems_;
    // An entry found in the staging folder under a new number took it as its identity, not saved yet.
    bool identitiesRenewed_ = false;
    // Seals of folders whose entries' items changed since the last sealChangedFolders, by their components.
    std::map<std::vector<std::string>, ItemSeal> changedFolderSeals_;
};

// What a caller of prepare() logs when it left an unproven temporary item `item` beside the new one.
std::string unprovenItemLogLine(const UUID& jobID, const DownloadWorkArea::UnprovenItem& item);

} // namespace quillmere
