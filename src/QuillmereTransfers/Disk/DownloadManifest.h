#pragma once

#include "QuillmereCore/Json.h"
#include "QuillmereCore/RemoteEntry.h"
#include "QuillmereCore/RemoteFileVersion.h"
#include "QuillmereCore/UUID.h"
#include "QuillmereTransfers/Disk/DurableDigest.h"
#include "QuillmereTransfers/Disk/ItemSeal.h"
#include "QuillmereTransfers/Disk/KeptStamp.h"
#include "QuillmereTransfers/Disk/LocalIdentity.h"
#include "QuillmereTransfers/Job/URL.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// What a job consists of and how far each of its files has durably got: the content of "manifest.json" in
// the job's staging folder.
struct DownloadManifest {
    static constexpr std::int64_t currentVersion = 1;

    // One remote item of the download.
    struct Entry {
        std::string remotePath;
        // Path below the payload; empty for the root entry only.
        std::vector<std::string> localComponents;
        RemoteEntryKind kind = RemoteEntryKind::file;
        // Size and date the local data must match; absent for folders and files not yet examined.
        std::optional<RemoteFileVersion> version;
        // What identifies the local item once it exists.
        std::optional<LocalIdentity> identity;
        // Bytes of the file known to be on stable storage; 0 for folders.
        std::uint64_t durableBytes = 0;
        // A digest of the file's last bytes below durableBytes (ItemSeal::sampleLength of them, or all when
        // fewer), made from the bytes the copy wrote and recorded with them: what tells the file, at its
        // recorded number, as the download's at a later start where nothing else proves it. Absent while
        // nothing is durable.
        std::optional<SHA256Digest> durableSample;
        // Every byte below durableBytes, as the copy wrote them (DurableDigest): what a later start checks
        // the kept bytes against before they are taken for the download's.
        DurableDigest durableDigest;
        // The file's size and change time as a pause, a quit or a stop left it, after the checkpoint that
        // made its bytes durable: where the disk keeps change times that prove a file unwritten, the same
        // ones found later spare the check of its bytes.
        std::optional<KeptStamp> leftStamp;
        // The item as the run last left it, where its identity proves nothing: a folder once the run made or
        // changed what it holds, a file as it was made (empty) or as a pause, a quit or a stop left it (after
        // any cut it made) until the next checkpoint. One proof of it at a later start, beside durableSample
        // and, for a folder, the entries recorded in it.
        std::optional<ItemSeal> seal;
        // A folder whose listing was merged.
        bool listed = false;
        // A listed folder, or a file whose data is complete.
        bool complete = false;

        // Whether a file of `size` bytes holds this complete file entry's data in full: the recorded size,
        // every byte of it durable. The one rule for a complete file's length.
        bool isCompleteAt(std::uint64_t size) const {
            return complete && version && size == version->byteCount && durableBytes == version->byteCount;
        }

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // A name in the destination folder announced before an empty folder or file is made there to hold it for
    // the payload about to be moved there, where the file system can neither rename without replacing nor
    // link: the payload is then renamed over it. Announced first, so that whatever a crash leaves at the name
    // is known to be this code's when it is empty.
    struct Placeholder {
        std::string name;
        // The payload, a folder, is being moved into it item by item, on a file system whose folders lose
        // what they hold when renamed (FAT through FUSE): whatever is left at the move's start goes on.
        bool filling = false;
        // The placeholder folder being filled, recorded before the first item moves into it.
        std::optional<LocalIdentity> identity = std::nullopt;

        friend bool operator==(const Placeholder&, const Placeholder&) = default;
    };

    // An item the download made below the payload that no longer showed what the download wrote there
    // (another hand changed or replaced it): it stays where it is, and its entry took a free name beside it.
    struct ChangedItem {
        std::vector<std::string> localComponents; // where the item stays
        std::string remotePath;                   // the entry that left it

        friend bool operator==(const ChangedItem&, const ChangedItem&) = default;
    };

    std::int64_t version = currentVersion;
    UUID jobID;
    std::string remotePath;
    std::optional<std::uint64_t> restartEpoch;
    // The root first, then every listed child in the order it was added.
    std::vector<Entry> entries;
    // Remote paths of links and other unsupported items met in listings, each once, in the order met.
    std::vector<std::string> skipped;
    // Items met in listings and left out for their names, each once: those whose names could not be read,
    // which no path names, under a stand-in of their folder's (unreadableStandIn); and the paths of those no
    // request can name.
    std::vector<std::string> unreadable;
    std::vector<std::string> unrequestable;
    // Remote paths of listed items that the destination's disk refused to name, each once, in the order
    // met; they are no longer among the entries, nor anything below them.
    std::vector<std::string> refused;
    // Remote paths of listed items that the server then could not find (gone since, or listed under a name it
    // cannot be asked for by), each once, in the order met; they are no longer among the entries, nor
    // anything below them.
    std::vector<std::string> missing;
    // Items left where they were since they no longer showed what the download wrote there, in the order
    // met. A removal takes none of them, and names them.
    std::vector<ChangedItem> changedItems;
    // The final URL the last publication attempt is about to take.
    std::optional<URL> plannedDestination;
    // A file payload as it was when its publication was first planned, read through an open of its own after
    // its writer let it go: what tells it at its final name where its number proves nothing.
    std::optional<ItemSeal> payloadSeal;
    // The final URL once publication succeeded.
    std::optional<URL> publishedDestination;
    // The name in the destination folder under which the payload lives once it left the staging folder.
    std::optional<std::string> temporaryName;
    // The placeholder of a move under way; it goes with the next save after the move.
    std::optional<Placeholder> placeholder;

    // The sum of the recorded sizes of all file entries, saturating at the largest value.
    std::uint64_t expectedBytes() const;
    // The sum of durableBytes over all entries, saturating.
    std::uint64_t durableBytes() const;
    // The version of a file job's root when recorded; otherwise expectedBytes() without a date.
    RemoteFileVersion rootVersion() const;

    friend bool operator==(const DownloadManifest&, const DownloadManifest&) = default;
};

// The stand-in path under which the `n`th item (from 1) of a folder's listing whose name could not be read is
// recorded: the same at every listing of the folder.
std::string unreadableStandIn(std::string_view folder, std::size_t n);

// The stored form: every field under its own name; "unreadable", "unrequestable", "refused" and "missing" are
// left out when empty, and a stand-in found among the "skipped" of a manifest written before they were kept
// apart is read as unreadable; "restartEpoch", "plannedDestination", "payloadSeal", "publishedDestination",
// "temporaryName", "changedItems" (objects with "localComponents" and "remotePath", left out when empty),
// "placeholder" (an object with "name", "filling" when true, and "identity" when recorded)
// and an entry's "version", "identity", "durableSample", "durableBlocks", "durableRest" (Base64), "leftStamp"
// and "seal" are left out when absent. Reading requires every key that writing always emits and ignores
// unknown ones.
Json toJson(const DownloadManifest& manifest);
DownloadManifest downloadManifestFromJson(const Json& value);
std::string encodeManifest(const DownloadManifest& manifest);
// Throws JsonDecodingError for text that is not a manifest.
DownloadManifest decodeManifest(std::string_view text);

} // namespace quillmere
