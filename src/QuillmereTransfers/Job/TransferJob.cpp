/*
 * Creates new jobs, reads the verdict on a failed attempt, and converts jobs and their
 * destinations to and from JSON. Writers and readers work in pairs: a writer leaves an absent
 * optional out and its reader takes the missing key as absent, so a key must be spelled alike on
 * both sides. A job passes its destination, remote version and state on to the converters of those
 * types.
 */
#include "QuillmereTransfers/Job/TransferJob.h"

#include <string>

namespace quillmere {

TransferJob TransferJob::make(UUID connectionInstanceID, std::string remotePath,
                              DownloadDestination destination, std::optional<RemoteFileVersion> remoteVersion,
                              std::optional<RemoteEntryKind> kind) {
    // The fields not set below keep their member initializers. A plain number or flag added to
    // TransferJob needs an initializer of its own, because this declaration does not zero it.
    TransferJob job;
    job.id = UUID::random();
    job.connectionInstanceID = connectionInstanceID;
    job.remotePath = std::move(remotePath);
    job.destination = std::move(destination);
    job.kind = kind;
    job.remoteVersion = remoteVersion;
    return job;
}

// The verdict holds one of two alternatives, so exactly one of retryReason() and issue() gives a
// value: after retry(RetryReason::stalled), this returns stalled and issue() returns nullopt.
// std::get_if yields a null pointer for the other alternative instead of throwing, so a caller may
// ask both.
std::optional<RetryReason> TransferFailure::retryReason() const {
    if (const auto* reason = std::get_if<RetryReason>(&verdict_)) {
        return *reason;
    }
    return std::nullopt;
}

std::optional<TransferIssue> TransferFailure::issue() const {
    if (const auto* issue = std::get_if<TransferIssue>(&verdict_)) {
        return *issue;
    }
    return std::nullopt;
}

Json toJson(const DownloadDestination& destination) {
    Json object = Json::object();
    object["directory"] = json::encodeURL(destination.directory);
    if (destination.bookmark) {
        object["bookmark"] = json::encodeData(*destination.bookmark);
    }
    object["preferredFileName"] = destination.preferredFileName;
    // Both fields are written whenever the volume is known, mountRoot even when false, because
    // decodeVolume reads them with json::field and not as optional ones.
    if (destination.volume) {
        Json volume = Json::object();
        volume["mountRoot"] = destination.volume->mountRoot;
        volume["fileSystem"] = destination.volume->fileSystem;
        object["volume"] = std::move(volume);
    }
    return object;
}

namespace {

DestinationVolume decodeVolume(const Json& value, std::string_view context) {
    json::expectObject(value, context);
    DestinationVolume volume;
    volume.mountRoot = json::field(value, "mountRoot", json::decodeBool);
    volume.fileSystem = json::field(value, "fileSystem", json::decodeString);
    return volume;
}

} // namespace

DownloadDestination downloadDestinationFromJson(const Json& value, std::string_view context) {
    json::expectObject(value, context);
    DownloadDestination destination;
    destination.directory = json::field(value, "directory", json::decodeURL);
    destination.bookmark = json::optionalField(value, "bookmark", json::decodeData);
    destination.preferredFileName = json::field(value, "preferredFileName", json::decodeString);
    // A destination stored without a volume reads as nullopt, which stays distinct from a volume
    // whose mountRoot is false.
    destination.volume = json::optionalField(value, "volume", decodeVolume);
    return destination;
}

namespace {

RemoteEntryKind decodeKind(const Json& value, std::string_view context) {
    auto kind = remoteEntryKindFromRawValue(json::decodeString(value, context));
    // A name that matches no kind throws instead of returning nullopt, so it cannot pass for a job
    // whose kind was never recorded.
    if (!kind) {
        throw JsonDecodingError("unknown RemoteEntryKind at " + std::string(context));
    }
    return *kind;
}

} // namespace

Json toJson(const TransferJob& job) {
    Json object = Json::object();
    object["id"] = json::encodeUUID(job.id);
    object["connectionInstanceID"] = json::encodeUUID(job.connectionInstanceID);
    object["remotePath"] = job.remotePath;
    object["destination"] = toJson(job.destination);
    if (job.kind) {
        object["kind"] = std::string(rawValue(*job.kind));
    }
    if (job.statusDetail) {
        object["statusDetail"] = *job.statusDetail;
    }
    if (job.remoteVersion) {
        object["remoteVersion"] = toJson(*job.remoteVersion);
    }
    object["durableByteCount"] = job.durableByteCount;
    object["consecutiveFailureCount"] = job.consecutiveFailureCount;
    if (job.besideItem) {
        object["besideItem"] = *job.besideItem;
    }
    // The key is written only for true; the reader's value_or(false) restores false from its
    // absence.
    if (job.besideItemChanged) {
        object["besideItemChanged"] = true;
    }
    if (job.leftItem) {
        object["leftItem"] = *job.leftItem;
    }
    if (job.restartEpoch) {
        object["restartEpoch"] = *job.restartEpoch;
    }
    object["state"] = toJson(job.state);
    return object;
}

TransferJob transferJobFromJson(const Json& value, std::string_view context) {
    json::expectObject(value, context);
    // The job is filled locally and returned at the end, so a decoder that throws leaves the
    // caller with no half-read job.
    TransferJob job;
    job.id = json::field(value, "id", json::decodeUUID);
    job.connectionInstanceID = json::field(value, "connectionInstanceID", json::decodeUUID);
    job.remotePath = json::field(value, "remotePath", json::decodeString);
    job.destination = json::field(value, "destination", downloadDestinationFromJson);
    job.kind = json::optionalField(value, "kind", decodeKind);
    job.statusDetail = json::optionalField(value, "statusDetail", json::decodeString);
    job.remoteVersion = json::optionalField(value, "remoteVersion", remoteFileVersionFromJson);
    job.durableByteCount = json::field(value, "durableByteCount", json::decodeUInt64);
    job.consecutiveFailureCount = json::field(value, "consecutiveFailureCount", json::decodeUInt64);
    // Optional, unlike the two counts above: a count of 0 is stored as 0, while a job without a
    // restart epoch differs from one whose epoch is 0.
    job.restartEpoch = json::optionalField(value, "restartEpoch", json::decodeUInt64);
    job.besideItem = json::optionalField(value, "besideItem", json::decodeString);
    job.besideItemChanged = json::optionalField(value, "besideItemChanged", json::decodeBool).value_or(false);
    job.leftItem = json::optionalField(value, "leftItem", json::decodeString);
    // The state comes back as stored: a job saved while transferring is transferring again, with
    // the same attempt identifier.
    job.state = json::field(value, "state", transferStateFromJson);
    return job;
}

} // namespace quillmere
