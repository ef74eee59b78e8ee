#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadWorkArea.h"
#include "QuillmereTransfers/Disk/WorkArea/StagingFolder.h"
#include "QuillmereTransfers/Job/TransferJob.h"
#include "support/FolderNames.h"
#include "support/TemporaryDirectory.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillmere::testing {

inline URL folderURL(const std::filesystem::path& folder) {
    return URL::fileURL(folder.string(), true);
}

// A queued download of `remotePath` into `folder` under `name`.
inline TransferJob downloadJob(const std::filesystem::path& folder, std::string remotePath, std::string name,
                               std::optional<RemoteEntryKind> kind = RemoteEntryKind::file,
                               std::optional<RemoteFileVersion> version = std::nullopt) {
    return TransferJob::make(UUID::random(), std::move(remotePath),
                             DownloadDestination{folderURL(folder), std::nullopt, std::move(name)}, version,
                             kind);
}

// One item of a folder listing as a server reports it.
inline RemoteEntry listed(std::string name, std::string path, RemoteEntryKind kind,
                          std::optional<std::uint64_t> byteCount = std::nullopt,
                          std::optional<Date> modificationDate = std::nullopt) {
    RemoteEntry entry;
    entry.name = std::move(name);
    entry.path = std::move(path);
    entry.kind = kind;
    entry.byteCount = byteCount;
    entry.modificationDate = modificationDate;
    return entry;
}

inline std::string fileText(const std::filesystem::path& path) {
    return readFile(path);
}

// A staging folder's newest record: the one a single file's first save leaves in the slot, else the manifest;
// nullopt where neither holds one.
inline std::optional<DownloadManifest> newestRecord(const std::filesystem::path& staging) {
    return StagingFolder::decodedManifest(LocalFolder::open(staging.string()));
}

// Makes `manifest` the staging folder's only record, as a test that edits the record needs: the manifest,
// with no record left in the slot.
inline void replaceRecord(const std::filesystem::path& staging, const DownloadManifest& manifest) {
    writeFileAtomically(staging / "manifest.json", encodeManifest(manifest));
    std::filesystem::remove(staging / "manifest.json.tmp");
}

inline DownloadManifest storedManifest(const DownloadWorkArea& work) {
    return newestRecord(*work.directory().fileSystemPath()).value();
}

inline std::filesystem::path pathOf(const URL& url) {
    return *url.fileSystemPath();
}

// Bytes 0, 1, 2 ... 250, 0, 1 ...: any misplaced piece shows.
inline Bytes patternBytes(std::size_t count, std::uint8_t seed = 0) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i + seed) % 251);
    }
    return bytes;
}

} // namespace quillmere::testing
