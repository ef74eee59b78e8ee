#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereCore/Json.h"
#include "QuillmereCore/RemoteEntry.h"
#include "QuillmereCore/RemoteFileVersion.h"
#include "QuillmereCore/UUID.h"
#include "QuillmereTransfers/Job/TransferState.h"
#include "QuillmereTransfers/Job/URL.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quillmere {

// Where a job's result goes: a local folder and the name it is to be published under. The bookmark is
// kept for stores that regain folder access from one; jobs made here carry none.
// What a download folder was on when it was chosen: whether it was the root of a mount of its own, and the
// kind of its file system as the mount table names it ("ext4", "fuseblk", "fuse.sshfs"). A disk that went
// away leaves its mount folder behind on another file system, which is not where the download belongs. The
// device number is no part of it: it changes when a disk comes back.
struct DestinationVolume {
    bool mountRoot = false;
    std::string fileSystem;

    friend bool operator==(const DestinationVolume&, const DestinationVolume&) = default;
};

struct DownloadDestination {
    URL directory;
    std::optional<Bytes> bookmark;
    std::string preferredFileName;
    // Recorded when the job is queued or its folder chosen again; jobs of older queues carry none.
    std::optional<DestinationVolume> volume = std::nullopt;

    friend bool operator==(const DownloadDestination&, const DownloadDestination&) = default;
};

// One download of one remote file or folder. Texts compare byte for byte.
struct TransferJob {
    UUID id;
    UUID connectionInstanceID;
    std::string remotePath;
    DownloadDestination destination;
    std::optional<RemoteEntryKind> kind;
    std::optional<std::string> statusDetail;
    std::optional<RemoteFileVersion> remoteVersion;
    std::uint64_t durableByteCount = 0;
    // Failed attempts that led to a retry since the job last made progress; saturates, never wraps.
    std::uint64_t consecutiveFailureCount = 0;
    std::optional<std::uint64_t> restartEpoch;
    TransferState state;
    // The earlier item in the destination folder that the download could not prove its own, and so started
    // beside and left in place: its name there, for the user to look at.
    std::optional<std::string> besideItem = std::nullopt;
    // Why: its bytes were no longer those the download wrote (someone changed the partial download), where
    // true; it did not show what the download recorded of it otherwise.
    bool besideItemChanged = false;
    // For a job whose removal was cut short (needsAttention(interruptedRemoval)): its own partial item, which
    // a retry of the removal left because nothing proves it the download's; its name in the destination
    // folder, for the user to delete.
    std::optional<std::string> leftItem = std::nullopt;

    // A new queued job with a fresh identifier, no progress, no detail and no restart.
    static TransferJob make(UUID connectionInstanceID, std::string remotePath,
                            DownloadDestination destination,
                            std::optional<RemoteFileVersion> remoteVersion = std::nullopt,
                            std::optional<RemoteEntryKind> kind = std::nullopt);

    friend bool operator==(const TransferJob&, const TransferJob&) = default;
};

// One run of a job; `job` is the job as it was right after it entered transferring(id).
struct TransferAttempt {
    UUID id;
    TransferJob job;
    friend bool operator==(const TransferAttempt&, const TransferAttempt&) = default;
};

// The running attempt that a pause or removal asks the coordinator to stop.
struct CancellationRequest {
    UUID jobID;
    UUID attemptID;
    friend bool operator==(const CancellationRequest&, const CancellationRequest&) = default;
};

// The verdict on a failed attempt: wait and retry, or stop until the user acts. Never stored.
class TransferFailure {
public:
    static TransferFailure retry(RetryReason reason) { return TransferFailure(reason); }
    static TransferFailure needsAttention(TransferIssue issue) { return TransferFailure(issue); }

    std::optional<RetryReason> retryReason() const;
    std::optional<TransferIssue> issue() const;

    friend bool operator==(const TransferFailure&, const TransferFailure&) = default;

private:
    explicit TransferFailure(std::variant<RetryReason, TransferIssue> verdict) : verdict_(verdict) {}
    std::variant<RetryReason, TransferIssue> verdict_;
};

// The answer to one enqueue request: the request became a new job, or an existing job already covers it.
struct EnqueueOutcome {
    enum class Case { added, matched };

    Case outcome = Case::added;
    TransferJob job;

    static EnqueueOutcome added(TransferJob job) { return {Case::added, std::move(job)}; }
    static EnqueueOutcome matched(TransferJob job) { return {Case::matched, std::move(job)}; }

    friend bool operator==(const EnqueueOutcome&, const EnqueueOutcome&) = default;
};

// {"directory", "bookmark" (left out when absent), "preferredFileName"}.
Json toJson(const DownloadDestination& destination);
DownloadDestination downloadDestinationFromJson(const Json& value, std::string_view context = "");
// Every field under its own name; "kind", "statusDetail", "remoteVersion", "restartEpoch", "besideItem" and
// "leftItem" are left out when absent and read as absent when missing or null; "besideItemChanged" is left
// out when false and read as false when missing.
Json toJson(const TransferJob& job);
TransferJob transferJobFromJson(const Json& value, std::string_view context = "");

} // namespace quillmere
