#pragma once

#include "QuillmereCore/FileDescriptor.h"
#include "QuillmereCore/UUID.h"
#include "QuillmereLogging/AppLogger.h"
#include "QuillmereTransfers/Disk/IdentityAttributes.h"
#include "QuillmereTransfers/Disk/ItemRecord.h"
#include "QuillmereTransfers/Disk/ItemSeal.h"
#include "QuillmereTransfers/Disk/KeptBytesCheck.h"
#include "QuillmereTransfers/Disk/KeptStamp.h"
#include "QuillmereTransfers/Disk/LocalFolder.h"
#include "QuillmereTransfers/Disk/LocalIdentity.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace quillmere {

struct DownloadManifest;
class FolderSyncs;

// Which local items are the engine's own, and the one way the engine removes or replaces a name in a folder
// the user sees: the destination folder, a job's staging folder in it, and the folders of a payload.
//
// An item is the engine's when it is on the destination folder's file system and what the download recorded
// of it proves it. A run knows no more of an item it let go of than a later start does: a Resume proves kept
// bytes exactly as a start does. Within one attempt (one owner), an item the attempt made, wrote or read
// whole is known as it left it while it shows the same identity, kind, size and times; nothing of that
// outlives the attempt. An identity that tells reused inode numbers apart (an inode generation or a birth
// time, LocalIdentity::proves) shortens the proof: where it proves the item, only the kept bytes are
// checked; where it shows another item, nothing but what the record shows can prove it (an empty item proves
// nothing), and what the record does not prove is another's. A number alone never overrules the record: the
// run's own writes change times, and a disk (sshfs, exfat-fuse, fusefat, a bindfs mounted again) numbers its
// items anew at each mount. A file is the download's where it shows at least its durable length with the
// digest the checkpoint recorded of the bytes below it (bytes past it are the run's unrecorded writes, which
// the copy writes over); before any checkpoint, a file the download made at its recorded name is its own from
// length zero, unless its identity shows another item. A folder is the download's where it holds entries the
// download recorded in it, or nothing; an item under a name it never recorded there is another hand's, which
// stays and disowns nothing but itself. A seal of what a run left (ItemSeal) proves an item too. The callers
// reach an entry's item by its recorded names below the payload, from the top down, so an item is judged only
// at its recorded name in a folder proven before it. In a job's staging folder, where nothing but this code
// puts items, an item that matches its record counts too. Those records outlive the process, so a quit, a
// crash, a power loss or a remount goes on in place. Anything else stays where it is.
//
// Nothing is removed by the name it was examined at. A file is first moved to a free name of the job's
// staging folder, examined there through a descriptor, then removed, or moved back where nothing took its
// name meanwhile. Where it came from is recorded durably beside it before it moves, so that what a crash
// leaves aside goes back to its name at the next start (restoreAsideItems). A folder goes with rmdir, which
// removes nothing put inside it. Only an empty file or folder at a name that this code announced in a
// manifest before making anything there (a placeholder, an entry whose identity a crash kept from being
// recorded) goes without proof: it holds nothing.
class ItemOwnership {
public:
    // Where an item is found: in the job's staging folder, or anywhere the user sees.
    enum class Place { staging, visible };
    enum class Claim {
        ours,     // proven by what the download recorded, or by this attempt's own making or reading of it
        unproven, // the recorded item, or one at its name, showing what the download never wrote there;
                  // never written into or removed
        notOurs,
    };
    enum class Outcome {
        removed,
        absent,
        kept,     // not the engine's, or a folder that holds what is not
        unproven, // may be the recorded item: stays, and so does the record that names it
    };

    // For the items of job `jobID`, in one attempt. `attributes`: how identities are read (the file
    // system's when null). `destination`: the destination folder, whose file system every item of the
    // engine's is on. `logger` says what stays and why.
    // `syncs` makes the records of items moved aside durable (a fresh one when null).
    ItemOwnership(const UUID& jobID, std::shared_ptr<const IdentityAttributes> attributes,
                  const LocalFolder& destination, AppLogger logger = AppLogger("downloads"),
                  std::shared_ptr<FolderSyncs> syncs = nullptr);

    const IdentityAttributes& attributes() const {
        return attributes_ ? *attributes_ : IdentityAttributes::fileSystem();
    }
    // Kept bytes are read through `check` (KeptBytesCheck: beside the transfer, counted, stopped at its
    // attempt's stop request); a file whose reading is pending is the download's to read and to hold, and
    // nothing of this attempt's memory vouches for it.
    void readKeptBytesThrough(std::shared_ptr<KeptBytesCheck> check) { check_ = std::move(check); }
    KeptBytesCheck* keptBytesCheck() const { return check_.get(); }

    // The identity of the item `name` in `folder`, nullopt when nothing is there; a link is
    // DownloadError::stagingChanged.
    std::optional<LocalIdentity> identityOf(const LocalFolder& folder, std::string_view name) const;
    LocalIdentity identityOf(int fd) const;

    // A claim, and for an unproven file whether it is so because its kept bytes are not those the download
    // wrote (someone changed the partial download).
    struct Judgement {
        Claim claim = Claim::notOurs;
        bool bytesChanged = false;
    };
    // What the item open now as `item` (opened for real, never O_PATH; -1 where none is, and then only the
    // identity can prove it), whose identity `current` was read from it, is to the download whose manifest
    // holds `record` of it, found at `place`. The one judge of every step: proven by what the download
    // recorded of it at any number (its identity only shortening that), or by this attempt's own making or
    // reading of it; unproven; or another's. A file the download recorded durable bytes of is its own only
    // where it still holds them as they were written (keepsWrittenBytes), whatever else proves it.
    Judgement judge(const ItemRecord& record, const LocalIdentity& current, Place place, int item) const;
    Claim claim(const ItemRecord& record, const LocalIdentity& current, Place place, int item) const {
        return judge(record, current, place, item).claim;
    }
    bool isOurs(const ItemRecord& record, const LocalIdentity& current, Place place, int item) const {
        return claim(record, current, place, item) == Claim::ours;
    }
    // Records, for the rest of this attempt, that it just made, proved or changed its item open as `item`
    // (opened for real), whose identity `identity` was read from it.
    void remember(int item, const LocalIdentity& identity) const;
    // Records that the attempt just changed the item open as `item` (a folder it made an item in), where it
    // remembered that item before.
    void rememberChange(int item) const;
    // Records that the file open as `item`, whose identity is `identity`, holds what the attempt wrote to
    // it, after its writer let it go; returns its size and change time as the record of what was left.
    std::optional<KeptStamp> rememberWritten(int item, const LocalIdentity& identity) const;
    // Lets a stamp recorded at a let-go spare the reading of a file's kept bytes, where `proven`: a probe
    // of the destination's disk (KeptStamp::changeTimesProveIn) showed that its change times prove a file
    // unwritten. Until then every kept byte is read. Shared by the copies of this owner.
    void trustChangeTimes(bool proven) const;

    // Whether the file open as `item` holds, below the durable length `record` gives, the bytes the download
    // wrote there, read against the sample and digest its checkpoints recorded; true where nothing is
    // durable. Reads them all: no time spares it.
    static bool holdsWrittenBytes(int item, const ItemRecord& record);

    // Examines a file moved aside: a descriptor opened for reading (never written) and its attributes.
    using Check = std::function<Claim(int fd, const struct stat& status)>;

    // Removes the regular file `name` in `folder` when `check` claims it once it is moved aside into
    // `staging`; otherwise it goes back where it was. Every removal of a file goes through here.
    Outcome removeFile(const LocalFolder& folder, std::string_view name, const LocalFolder& staging,
                       const Check& check) const;
    // A file whose recorded identity must claim it (an unrecorded one only when empty: its name was
    // announced). An item that may be the recorded one stays as unproven.
    Outcome removeRecordedFile(const LocalFolder& folder, std::string_view name, const LocalFolder& staging,
                               const ItemRecord& recorded, Place place) const;
    // An empty file at a name this code announced before making it.
    Outcome removeEmptyFile(const LocalFolder& folder, std::string_view name,
                            const LocalFolder& staging) const;
    // `name` in `folder` when it is another name of the item open as `held` whose name `otherName` in
    // `otherFolder` still leads to it: never an item's only name.
    Outcome removeSecondName(const LocalFolder& folder, std::string_view name, const LocalFolder& staging,
                             int held, const LocalFolder& otherFolder, std::string_view otherName) const;
    // An empty file or folder at a name this code announced before making it.
    Outcome removeEmptyItem(const LocalFolder& folder, std::string_view name,
                            const LocalFolder& staging) const;
    // An empty folder; nothing put inside it is ever removed.
    static Outcome removeEmptyFolder(const LocalFolder& folder, std::string_view name);
    // A payload the manifest records, found as `name` in `folder`: a file as removeRecordedFile, a folder
    // by its entries, deepest first, each only where its record claims it (an unrecorded entry only when
    // empty). A folder that its record leaves unproven counts as claimed where it holds an item that its
    // own record claims: the time of a folder that an earlier removal took items from, and was cut short,
    // shows nothing of what was recorded. Anything else stays, and so do the folders that hold it, which
    // the log names: a folder that stays holding what may be the download's is unproven (the record that
    // names it stays too), one that stays for others' items only is kept.
    Outcome removePayload(const DownloadManifest& manifest, const LocalFolder& folder, std::string_view name,
                          const LocalFolder& staging, Place place) const;

    // Says that the download's item `item` (its path below the payload), which shows what the download never
    // wrote there, stays as it is, and that the download saves its item as `savedAs` beside it.
    void noteLeftBeside(std::string_view item, std::string_view savedAs) const;
    // Says that the download's item `item` (its path below the payload) is gone, and that the download makes
    // it again at its name.
    void noteGone(std::string_view item) const;

    // Moves `name` from `folder` back to `targetName` in `target`, where nothing took that name; returns
    // whether it did. Where it cannot, the item stays where it is, and the log says where.
    bool moveBack(const LocalFolder& folder, std::string_view name, const LocalFolder& target,
                  std::string_view targetName) const;

    // The names that items take in a staging folder while they are examined; the first one free of an item
    // and of a record.
    static bool isAsideName(std::string_view name);
    static std::string freeAsideName(const LocalFolder& staging);
    // The record of where the item moved aside as `aside` came from, and whether a name is one (of an item
    // aside under a current name or one an older build used).
    static std::string asideRecordName(std::string_view aside);
    static bool isAsideRecordName(std::string_view name);

    // Moves every item that a crash left aside in `staging` back to the name its record gives, where that
    // name is free (a second name of the item there goes instead); what cannot go back stays, with its
    // record, and the log says where. Records of items no longer aside go.
    void restoreAsideItems(const LocalFolder& staging) const { restoreAsideItems(staging, staging.names()); }
    // The same, where `names` were just listed from `staging`.
    void restoreAsideItems(const LocalFolder& staging, const std::vector<std::string>& names) const;

private:
    struct PayloadRemoval;

    // Whether the file open as `item`, whose identity `current` was read from it, still holds the bytes
    // below its durable length that the download wrote: proven by nothing to check, or by what a let-go
    // left where the file system's change times prove a file unwritten, and otherwise by reading them
    // against the digests the checkpoints recorded (holdsWrittenBytes).
    bool keepsWrittenBytes(const ItemRecord& record, const LocalIdentity& current, int item) const;
    // Whether the item shows what the download recorded of it, whatever number it carries now;
    // `identityShowsOther`: its identity shows another item than the one recorded.
    enum class Shown { yes, no, bytesChanged };
    Shown showsRecord(const ItemRecord& record, const LocalIdentity& current, int item,
                      bool identityShowsOther) const;
    // Whether this attempt remembers the item open as `item`, whose identity `current` was read from it,
    // and finds it as it left it.
    bool remembers(const LocalIdentity& current, int item) const;

    // Records durably, beside where it will be, where `name` in `folder` comes from before it moves aside
    // as `aside`. False, with nothing written, where the folder is not below the staging folder's parent.
    bool recordOrigin(const LocalFolder& folder, std::string_view name, const LocalFolder& staging,
                      const std::string& aside) const;
    // Moves the item `aside` back to `origin` (below the staging folder's parent), durably before its
    // record goes; returns whether it is back or gone as a second name of what is there.
    bool restoreAsideItem(const LocalFolder& staging, const std::string& aside,
                          const std::vector<std::string>& origin) const;

    // Whether the kept bytes of the file open as `item` are still to be read by the check.
    bool isUnderCheck(int item) const;
    // Whether a probe showed that the destination's disk, which every item judged or remembered is on
    // (`item` among them), keeps change times that prove a file unwritten (trustChangeTimes); false until
    // one did.
    bool stampsProve(int item) const;

    // What this attempt made, proved or wrote, by inode number, as it left it.
    struct Left {
        LocalIdentity identity;
        ItemSeal shown;                 // kind, size and modification time, no sample
        std::optional<KeptStamp> stamp; // compared where change times prove a file unwritten
    };
    struct AttemptItems {
        std::mutex mutex;
        std::map<std::uint64_t, Left> items;
    };

    UUID jobID_;
    std::shared_ptr<const IdentityAttributes> attributes_;
    std::shared_ptr<std::atomic<bool>> stampsProve_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<AttemptItems> attempt_ = std::make_shared<AttemptItems>();
    std::uint64_t device_;
    AppLogger logger_;
    std::shared_ptr<FolderSyncs> syncs_;
    std::shared_ptr<KeptBytesCheck> check_; // may be null: read uncounted
};

// What the log says of a partial download's item `item` that stays, with `kept` items in it that are not
// the download's.
std::string keptPartialLogLine(const UUID& jobID, std::string_view item, std::size_t kept);

} // namespace quillmere
