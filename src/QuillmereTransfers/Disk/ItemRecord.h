#pragma once

#include "QuillmereCore/Crypto.h"
#include "QuillmereTransfers/Disk/DownloadManifest.h"
#include "QuillmereTransfers/Disk/ItemSeal.h"
#include "QuillmereTransfers/Disk/LocalIdentity.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace quillmere {

// Everything a manifest holds of one local item that may prove it the download's: what ItemOwnership::claim
// weighs, every proof at once.
struct ItemRecord {
    // What the download recorded of the item as one of its own entries.
    enum class Made {
        unknown,     // known by its identity alone (a placeholder): nothing else proves it
        payloadFile, // the payload, a file, at its recorded name in a folder that is not the download's
        file,        // a file the download made at its recorded name in a folder of its own, and writes
        folder,      // a folder the download made at its recorded name, holding its entries
    };

    // Nullopt: the item was never recorded, and nothing here is the download's.
    std::optional<LocalIdentity> identity;
    // The item as a run last left it: a folder once the run made or changed what it holds, a file payload
    // once its publication was planned.
    std::optional<ItemSeal> seal;
    // For a file: the length a checkpoint made durable, and the digest of the last bytes below it as they
    // were written (absent while nothing is durable).
    std::uint64_t durableBytes = 0;
    std::optional<SHA256Digest> durableSample;
    // For a file: the digest of every byte below durableBytes, and its size and change time as a let-go
    // left it.
    DurableDigest durableDigest;
    std::optional<KeptStamp> leftStamp;
    Made made = Made::unknown;
    // For a folder: the names of the entries the download recorded in it.
    std::set<std::string> entryNames;

    // What the manifest records of entry `index`.
    static ItemRecord ofEntry(const DownloadManifest& manifest, std::size_t index) {
        const DownloadManifest::Entry& entry = manifest.entries.at(index);
        ItemRecord record;
        record.identity = entry.identity;
        record.seal = entry.seal;
        record.durableBytes = entry.durableBytes;
        record.durableSample = entry.durableSample;
        record.durableDigest = entry.durableDigest;
        record.leftStamp = entry.leftStamp;
        if (index == 0 && manifest.payloadSeal) {
            record.seal = manifest.payloadSeal;
        }
        if (entry.kind == RemoteEntryKind::file) {
            record.made = index == 0 ? Made::payloadFile : Made::file;
        } else if (entry.kind == RemoteEntryKind::directory) {
            record.made = Made::folder;
            const std::size_t depth = entry.localComponents.size();
            for (const DownloadManifest::Entry& child : manifest.entries) {
                if (child.localComponents.size() == depth + 1 &&
                    std::equal(entry.localComponents.begin(), entry.localComponents.end(),
                               child.localComponents.begin())) {
                    record.entryNames.insert(child.localComponents.back());
                }
            }
        }
        return record;
    }
    // An item known by its recorded identity alone (a placeholder).
    static ItemRecord ofIdentity(const std::optional<LocalIdentity>& identity) {
        ItemRecord record;
        record.identity = identity;
        return record;
    }
};

} // namespace quillmere
