#pragma once

#include "QuillmereTransfers/Disk/DownloadManifest.h"

#include <cstddef>
#include <exception>
#include <string>

namespace quillmere {

// The item's path within the download as the server names it: what the user changes on the server.
std::string pathWithinDownload(const DownloadManifest& manifest, std::size_t index);

// A failure of the item at `index` as the attempt ends with it: an item below the root that the server
// denies stops the download as the denial does, naming the item (DeniedItemError); anything else unchanged.
std::exception_ptr itemFailure(const std::exception_ptr& error, const DownloadManifest& manifest,
                               std::size_t index);

} // namespace quillmere
