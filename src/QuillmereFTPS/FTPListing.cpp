#include "QuillmereFTPS/FTPListing.h"

#include "QuillmereCore/RemoteError.h"
#include "QuillmereCore/Unicode.h"
#include "QuillmereFTPS/FTPFactLineParser.h"
#include "QuillmereFTPS/FTPListLineParser.h"
#include "QuillmereFTPS/FTPListingCalendar.h"

#include <algorithm>

namespace quillmere {

namespace {

// Calls `visit` with each non-empty line of a listing body, as views into the body.
template <typename Visit>
void forEachListingLine(std::string_view body, Visit visit) {
    if (!unicode::isValidUTF8(body) || body.find('\0') != std::string_view::npos) {
        throw RemoteError::ftpCommandUnsupported();
    }
    std::size_t start = 0;
    while (start < body.size()) {
        const std::size_t end = std::min(body.find('\n', start), body.size());
        std::string_view line = body.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (!line.empty()) {
            visit(line);
        }
    }
}

} // namespace

std::vector<std::string> listingLines(std::string_view body) {
    std::vector<std::string> lines;
    forEachListingLine(body, [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

std::vector<std::string> listingLines(const Bytes& body) {
    return listingLines(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

void requireDistinctPaths(const std::vector<RemoteEntry>& entries) {
    // Paths compare byte for byte: a server may hold one name composed and another decomposed, and those are
    // two files that must both be listed.
    std::vector<std::string_view> paths;
    paths.reserve(entries.size());
    for (const RemoteEntry& entry : entries) {
        paths.emplace_back(entry.path);
    }
    std::sort(paths.begin(), paths.end());
    if (std::adjacent_find(paths.begin(), paths.end()) != paths.end()) {
        throw RemoteError::invalidResponse();
    }
}

std::vector<RemoteEntry> parseMLSDListing(std::string_view body, std::string_view folderPath) {
    std::vector<RemoteEntry> entries;
    forEachListingLine(body, [&](std::string_view line) {
        if (auto entry = parseFactLine(line, folderPath)) {
            entries.push_back(std::move(*entry));
        }
    });
    requireDistinctPaths(entries);
    return entries;
}

std::vector<RemoteEntry> parseLISTListing(std::string_view body, std::string_view folderPath,
                                          const Clock& clock) {
    std::vector<RemoteEntry> entries;
    FTPListingCalendar calendar;
    forEachListingLine(body, [&](std::string_view line) {
        if (auto entry = parseListLine(line, folderPath, clock.now(), calendar)) {
            entries.push_back(std::move(*entry));
        }
    });
    requireDistinctPaths(entries);
    return entries;
}

} // namespace quillmere
