#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereCore/Clock.h"
#include "QuillmereCore/RemoteEntry.h"

#include <string>
#include <string_view>
#include <vector>

// Whole folder listings: the body of an MLSD or LIST data transfer turned into entries.
namespace quillmere {

// The non-empty lines of a listing body, split at LF with one trailing CR removed from each. Throws
// RemoteError ftpCommandUnsupported for a body that is not UTF-8 text or holds a NUL.
std::vector<std::string> listingLines(std::string_view body);
std::vector<std::string> listingLines(const Bytes& body);

// The entries of an MLSD body for `folderPath`, in the server's order, without the folder itself and its
// parent. The first line that fails ends the listing with its RemoteError; two entries with one path fail it
// with invalidResponse.
std::vector<RemoteEntry> parseMLSDListing(std::string_view body, std::string_view folderPath);

// The same for a LIST body. The clock is read for each line, as dates without a year depend on it.
std::vector<RemoteEntry> parseLISTListing(std::string_view body, std::string_view folderPath,
                                          const Clock& clock);

// Throws invalidResponse when two entries share a path, byte for byte: a listing that names one item twice
// cannot be trusted to say which of the two is current. Names that differ only in Unicode normalisation are
// different items.
void requireDistinctPaths(const std::vector<RemoteEntry>& entries);

} // namespace quillmere
