#pragma once

#include "QuillmereCore/RemoteFileVersion.h"
#include "QuillmereTransfers/Job/URL.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace quillmere {

class CompletedStaging;

// How many of a folder download's files are durably complete, of those listed so far.
struct DownloadFileCounts {
    std::uint64_t done = 0;
    std::uint64_t total = 0;

    friend bool operator==(const DownloadFileCounts&, const DownloadFileCounts&) = default;
};

// What preparing a folder download has done so far: the items its listings found, then the local items it
// made of those it had to make before any file is copied.
struct DownloadPreparation {
    enum class Step { listing, making };

    Step step = Step::listing;
    std::uint64_t count = 0;
    // Items to make; 0 while listing.
    std::uint64_t total = 0;

    friend bool operator==(const DownloadPreparation&, const DownloadPreparation&) = default;
};

// How far the reading of the bytes an earlier attempt kept got: bytes read (or spared) of those to read.
struct DownloadCheck {
    std::uint64_t checked = 0;
    std::uint64_t total = 0;

    friend bool operator==(const DownloadCheck&, const DownloadCheck&) = default;
};

// One progress report of a download attempt.
struct DownloadProgress {
    // Bytes of the download durably on disk, as the saved manifest counts them (saturating).
    std::uint64_t durableBytes = 0;
    // What the attempt is doing, shown to the user.
    std::string phase;
    // The version the attempt downloads towards; its byteCount is the total. Absent while folders are listed.
    std::optional<RemoteFileVersion> remoteVersion;
    // Where the download is assembled; only in the first report of an attempt.
    std::optional<URL> temporaryURL;
    // Only in the last report, just before publication.
    bool isPublishing = false;
    // A folder download's files; absent for a file.
    std::optional<DownloadFileCounts> files = std::nullopt;
    // Only in the first report of an attempt that found an earlier item at the partial name which it could
    // not prove its own, and so started beside it: that item's name in the destination folder.
    std::optional<std::string> startedBeside = std::nullopt;
    // Whether it was so because its bytes were no longer those the download wrote.
    bool startedBesideChanged = false;
    // Bytes of the download received and written so far, durable or not: the data moving between two
    // durability points. Absent where the report counts durable bytes only.
    std::optional<std::uint64_t> receivedBytes = std::nullopt;
    // Present while a folder download is being prepared.
    std::optional<DownloadPreparation> preparation = std::nullopt;
    // Present while the kept bytes are read against what the download recorded of them.
    std::optional<DownloadCheck> checking = std::nullopt;

    friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

// Receives the reports of one attempt on the attempt's thread; the worker goes on only when it returns.
// Whatever it throws ends the attempt with that error (CancellationError when the attempt is no longer
// wanted).
using DownloadProgressHandler = std::function<void(const DownloadProgress&)>;

// What a successful attempt published.
struct DownloadResult {
    URL destination;
    RemoteFileVersion version;
    // Items met while listing and not downloaded, each counted once: links and other unsupported items, and
    // the three below.
    std::int64_t skippedCount = 0;
    // Of those, the items whose names could not be read, those whose paths no request can name, and those the
    // server listed and then could not find.
    std::int64_t unreadableCount = 0;
    std::int64_t unrequestableCount = 0;
    std::int64_t missingCount = 0;
    // Remote paths of items left out because the destination's disk refused their names.
    std::vector<std::string> refused{};
    // Items of a folder saved under a numbered variant of their names, since another item of their folder
    // has a name that differs only in case or Unicode form, which many disks take for the same name.
    struct Renamed {
        std::string remotePath;
        std::string savedName;

        friend bool operator==(const Renamed&, const Renamed&) = default;
    };
    std::vector<Renamed> renamed{};
    // Items saved under a free name beside the item at their name in the partial download, which no longer
    // showed what the download wrote there (changed or replaced by another hand) and stays as it is.
    std::vector<Renamed> besideChanged{};
    // The published download's staging folder, held open for its removal once the completion is committed;
    // null where the folder is removed as a later run would. No part of what was published.
    std::shared_ptr<CompletedStaging> completedStaging{};

    friend bool operator==(const DownloadResult& a, const DownloadResult& b) {
        const auto published = [](const DownloadResult& result) {
            return std::tie(result.destination, result.version, result.skippedCount, result.unreadableCount,
                            result.unrequestableCount, result.missingCount, result.refused, result.renamed,
                            result.besideChanged);
        };
        return published(a) == published(b);
    }
};

} // namespace quillmere
