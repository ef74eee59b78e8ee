#pragma once

#include "QuillmereCore/FileDescriptor.h"
#include "QuillmereCore/UUID.h"
#include "QuillmereLogging/AppLogger.h"
#include "QuillmereTransfers/LocalFolder.h"
#include "QuillmereTransfers/LocalIdentity.h"
#include "QuillmereTransfers/MadeItems.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace quillmere {

struct DownloadManifest;

// Which local items are the engine's own, and the one way the engine removes or replaces a name in a folder
// the user sees: the destination folder, a job's staging folder in it, and the folders of a payload.
//
// An item is the engine's when it is on the destination folder's file system and the identity the manifest
// recorded proves it (LocalIdentity::proves: an inode generation or a birth time), or this run made it and
// holds it open (MadeItems). In a job's staging folder, where nothing but this code puts items, an item that
// matches its record counts too. Anything else stays where it is.
//
// Nothing is removed by the name it was examined at. A file is first moved to a free name of the job's
// staging folder, examined there through a descriptor, then removed, or moved back where nothing took its
// name meanwhile. A folder goes with rmdir, which removes nothing put inside it. Only an empty file or folder
// at a name that this code announced in a manifest before making anything there (a placeholder, an entry
// whose identity a crash kept from being recorded) goes without proof: it holds nothing.
class ItemOwnership {
public:
    // Where an item is found: in the job's staging folder, or anywhere the user sees.
    enum class Place { staging, visible };
    enum class Claim {
        ours,     // proven, or held since this run made it
        unproven, // the recorded item or another on its inode: nothing tells; never written into or removed
        notOurs,
    };
    enum class Outcome {
        removed,
        absent,
        kept,     // not the engine's, or a folder that holds what is not
        unproven, // may be the recorded item: stays, and so does the record that names it
    };

    // For the items of job `jobID`. `made`: the run's record of the items it made, and how identities are
    // read. `destination`: the destination folder, whose file system every item of the engine's is on.
    // `logger` says what stays and why.
    ItemOwnership(const UUID& jobID, std::shared_ptr<MadeItems> made, const LocalFolder& destination,
                  AppLogger logger = AppLogger("downloads"));

    const IdentityAttributes& attributes() const { return made_->attributes(); }

    // The identity of the item `name` in `folder`, nullopt when nothing is there; a link is
    // DownloadError::stagingChanged.
    std::optional<LocalIdentity> identityOf(const LocalFolder& folder, std::string_view name) const;
    LocalIdentity identityOf(int fd) const;

    Claim claim(const std::optional<LocalIdentity>& recorded, const LocalIdentity& current,
                Place place = Place::visible) const;
    bool isOurs(const std::optional<LocalIdentity>& recorded, const LocalIdentity& current,
                Place place = Place::visible) const {
        return claim(recorded, current, place) == Claim::ours;
    }
    // Records that the job made or found its item `name` in `folder`, read just now as `identity`.
    void remember(const LocalFolder& folder, std::string_view name, const LocalIdentity& identity) const;

    // Examines a file moved aside: a descriptor opened for reading (never written) and its attributes.
    using Check = std::function<Claim(int fd, const struct stat& status)>;

    // Removes the regular file `name` in `folder` when `check` claims it once it is moved aside into
    // `staging`; otherwise it goes back where it was. Every removal of a file goes through here.
    Outcome removeFile(const LocalFolder& folder, std::string_view name, const LocalFolder& staging,
                       const Check& check) const;
    // A file whose recorded identity must claim it (an unrecorded one only when empty: its name was
    // announced). An item that may be the recorded one stays as unproven.
    Outcome removeRecordedFile(const LocalFolder& folder, std::string_view name, const LocalFolder& staging,
                               const std::optional<LocalIdentity>& recorded, Place place) const;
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
    // empty). Anything else stays, and so do the folders that hold it, which the log names.
    Outcome removePayload(const DownloadManifest& manifest, const LocalFolder& folder, std::string_view name,
                          const LocalFolder& staging, Place place) const;

    // Moves `name` from `folder` back to `targetName` in `target`, where nothing took that name; returns
    // whether it did. Where it cannot, the item stays where it is, and the log says where.
    bool moveBack(const LocalFolder& folder, std::string_view name, const LocalFolder& target,
                  std::string_view targetName) const;

    // The names that items take in a staging folder while they are examined; the first free one.
    static bool isAsideName(std::string_view name);
    static std::string freeAsideName(const LocalFolder& staging);

private:
    struct PayloadRemoval;

    UUID jobID_;
    std::shared_ptr<MadeItems> made_;
    std::uint64_t device_;
    AppLogger logger_;
};

// What the log says of a partial download's item `item` that stays, with `kept` items in it that are not
// the download's.
std::string keptPartialLogLine(const UUID& jobID, std::string_view item, std::size_t kept);

} // namespace quillmere
