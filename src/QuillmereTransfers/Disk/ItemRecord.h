#pragma once

#include "QuillmereCore/Crypto.h"
#include "QuillmereTransfers/Disk/DownloadManifest.h"
#include "QuillmereTransfers/Disk/ItemSeal.h"
#include "QuillmereTransfers/Disk/LocalIdentity.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quillmere {

// Everything a manifest holds of one local item that may prove it the download's: what ItemOwnership::claim
// weighs, every proof at once.
struct ItemRecord {
    // Nullopt: the item was never recorded, and nothing here is the download's.
    std::optional<LocalIdentity> identity;
    // The item as a run last left it: a folder once the run made or changed what it holds, a file payload
    // once its publication was planned.
    std::optional<ItemSeal> seal;
    // For a file: the length a checkpoint made durable, and the digest of the last bytes below it as they
    // were written (absent while nothing is durable).
    std::uint64_t durableBytes = 0;
    std::optional<SHA256Digest> durableSample;

    // What the manifest records of entry `index`.
    static ItemRecord ofEntry(const DownloadManifest& manifest, std::size_t index) {
        const DownloadManifest::Entry& entry = manifest.entries.at(index);
        ItemRecord record{entry.identity, entry.seal, entry.durableBytes, entry.durableSample};
        if (index == 0 && manifest.payloadSeal) {
            record.seal = manifest.payloadSeal;
        }
        return record;
    }
    // An item known by its recorded identity alone (a placeholder).
    static ItemRecord ofIdentity(const std::optional<LocalIdentity>& identity) {
        return ItemRecord{identity, std::nullopt, 0, std::nullopt};
    }
};

} // namespace quillmere
