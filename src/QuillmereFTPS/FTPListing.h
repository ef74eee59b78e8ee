#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereCore/Clock.h"
#include "QuillmereCore/RemoteEntry.h"
#include "QuillmereCore/RemoteSession.h"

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
// parent. A line that cannot be read (not UTF-8, or not an entry line) is left out and counted, together with
// the entry line before it when it is that entry's name carried on past a line break; a line whose facts
// parse is an item whatever its name holds. The listing fails with the first such line's RemoteError only
// when no line parses as an entry (a form this client does not read). A NUL anywhere fails it with
// ftpCommandUnsupported, and two entries with one path with invalidResponse.
RemoteFolderListing parseMLSDListing(std::string_view body, std::string_view folderPath);

// The same for a LIST body, where a line is an item once its permissions, links, owner, group, size and date
// (or a DOS line's date, time and size) parse. The clock is read for each line, as dates without a year
// depend on it.
RemoteFolderListing parseLISTListing(std::string_view body, std::string_view folderPath, const Clock& clock);

// Throws invalidResponse when two entries share a path, byte for byte: a listing that names one item twice
// cannot be trusted to say which of the two is current. Names that differ only in Unicode normalisation are
// different items.
void requireDistinctPaths(const std::vector<RemoteEntry>& entries);

} // namespace quillmere
