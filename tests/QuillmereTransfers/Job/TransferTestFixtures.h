/*
 * Builds ready-made profiles, connection instances, destinations and queued jobs, with defaults
 * that a test overrides where it matters. IDs created here are random on each call, so a test that
 * needs the same one twice must keep the object.
 */
#pragma once

#include "QuillmereCore/ConnectionInstance.h"
#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereTransfers/Job/TransferJob.h"

#include <string>

namespace quillmere::testing {

// A valid SFTP profile for one server account.
inline ConnectionProfile makeProfile(std::string host = "files.example.com", std::string username = "ann") {
    ConnectionProfile profile;
    profile.id = UUID::random();
    profile.name = "Files";
    profile.host = std::move(host);
    profile.port = 22;
    profile.username = std::move(username);
    profile.credentialID = UUID::random();
    return profile;
}

// The default profile is built anew for each call, so two instances do not share a profile ID.
inline ConnectionInstance makeInstance(std::int64_t limit = 2, ConnectionProfile profile = makeProfile()) {
    return ConnectionInstance(UUID::random(), std::move(profile), limit);
}

inline DownloadDestination makeDestination(std::string name = "report.pdf",
                                           std::string folder = "/home/ann/Downloads") {
    // The flag marks the URL as a folder, which gives it a trailing slash. No bookmark is set.
    return DownloadDestination{URL::fileURL(folder, true), std::nullopt, std::move(name)};
}

// A new queued request for a file of `byteCount` bytes.
inline TransferJob makeJob(const UUID& instanceID, std::string remotePath = "/srv/report.pdf",
                           std::string name = "report.pdf", std::uint64_t byteCount = 1000) {
    // The fraction .25 is exact in binary, so the date has no rounding of its own.
    return TransferJob::make(instanceID, std::move(remotePath), makeDestination(std::move(name)),
                             RemoteFileVersion{byteCount, Date{700000000.25}}, RemoteEntryKind::file);
}

} // namespace quillmere::testing
