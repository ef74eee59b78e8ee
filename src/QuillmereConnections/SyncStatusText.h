/*
 * Gives the sync states their display texts as compile-time constants. Being inline, each has one
 * definition however many sources include the header, and as views of string literals they stay
 * valid for the whole run.
 */
#pragma once

#include <string_view>

namespace quillmere::syncStatusText {

// The sync status lines the connection list shows, in one place.
inline constexpr std::string_view savedLocally = "Saved on this computer";
inline constexpr std::string_view unavailableInBuild = "iCloud sync unavailable in this build";
inline constexpr std::string_view waitingForCloud = "Waiting for iCloud";
// The ellipsis is one character but several bytes in UTF-8, so size() exceeds the visible length.
inline constexpr std::string_view syncing = "Syncing connections…";
inline constexpr std::string_view signInRequired = "Sign in to iCloud to sync connections";
inline constexpr std::string_view waitingToUpload = "Waiting to upload changes";
inline constexpr std::string_view upToDate = "Connections are up to date";
inline constexpr std::string_view willRetry = "iCloud sync will retry";
inline constexpr std::string_view needsAttention = "Connection sync needs attention";

} // namespace quillmere::syncStatusText
