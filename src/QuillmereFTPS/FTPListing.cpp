#include "QuillmereFTPS/FTPListing.h"

#include "QuillmereCore/RemoteError.h"
#include "QuillmereCore/Unicode.h"
#include "QuillmereFTPS/FTPFactLineParser.h"
#include "QuillmereFTPS/FTPListLineParser.h"
#include "QuillmereFTPS/FTPListingCalendar.h"
#include "QuillmereFTPS/FTPParserText.h"

#include <algorithm>
#include <exception>

namespace quillmere {

namespace {

// Calls `visit` with each non-empty line of a listing body, as views into the body. An LF byte never occurs
// inside a multi-byte UTF-8 sequence, so the body splits into lines before it is decoded.
template <typename Visit>
void forEachLine(std::string_view body, Visit visit) {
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

bool holdsNUL(std::string_view body) {
    return body.find('\0') != std::string_view::npos;
}

// Whether an MLSD line begins as a fact line does: its facts, before the first space, name the type.
bool beginsFactLine(std::string_view line) {
    return holdsTypeFact(line.substr(0, line.find(' ')));
}

// Reads a listing line by line with `parse` (line → optional entry); `isEntry` tells whether a line's fields
// parse whatever its name holds, and `begins` whether it begins as an entry line. A line that fails is one
// item the listing cannot name. Where its fields parse, only its name is unreadable (not UTF-8, or a carriage
// return in it). A name holding a line feed reaches the client as an entry line that ends where the name
// breaks, followed by lines that begin no entry: the entry so cut short names no item, so it goes with the
// lines that carry the rest of its name. A listing none of whose lines parse as an entry, some failing, is in
// a form this client does not read (lines that name none, such as a block count or the folder's own line, say
// nothing of the rest): it fails, so that it is never taken for an empty folder. A folder whose every name is
// unreadable is not that: its lines parse.
template <typename Parse, typename IsEntry, typename Begins>
RemoteFolderListing readListing(std::string_view body, Parse parse, IsEntry isEntry, Begins begins) {
    if (holdsNUL(body)) {
        throw RemoteError::ftpCommandUnsupported();
    }
    RemoteFolderListing listing;
    std::exception_ptr firstFailure;
    bool readsForm = false;
    enum class Previous { nothing, entry, unreadable } previous = Previous::nothing;
    forEachLine(body, [&](std::string_view line) {
        try {
            if (!unicode::isValidUTF8(line)) {
                throw RemoteError::ftpCommandUnsupported();
            }
            std::optional<RemoteEntry> entry = parse(line);
            previous = entry ? Previous::entry : Previous::nothing;
            if (entry) {
                readsForm = true;
                listing.entries.push_back(std::move(*entry));
            }
            return;
        } catch (const RemoteError&) {
            if (!firstFailure) {
                firstFailure = std::current_exception();
            }
        }
        if (isEntry(line)) {
            readsForm = true;
            listing.unreadableCount += 1;
        } else if (begins(line)) {
            listing.unreadableCount += 1;
        } else if (previous == Previous::entry) {
            listing.entries.pop_back();
            listing.unreadableCount += 1;
        } else if (previous == Previous::nothing) {
            listing.unreadableCount += 1;
        }
        previous = Previous::unreadable;
    });
    if (!readsForm && firstFailure) {
        std::rethrow_exception(firstFailure);
    }
    requireDistinctPaths(listing.entries);
    return listing;
}

} // namespace

std::vector<std::string> listingLines(std::string_view body) {
    if (!unicode::isValidUTF8(body) || holdsNUL(body)) {
        throw RemoteError::ftpCommandUnsupported();
    }
    std::vector<std::string> lines;
    forEachLine(body, [&](std::string_view line) { lines.emplace_back(line); });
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

RemoteFolderListing parseMLSDListing(std::string_view body, std::string_view folderPath) {
    return readListing(
        body, [&](std::string_view line) { return parseFactLine(line, folderPath); }, isFactEntryLine,
        beginsFactLine);
}

RemoteFolderListing parseLISTListing(std::string_view body, std::string_view folderPath, const Clock& clock) {
    FTPListingCalendar calendar;
    return readListing(
        body, [&](std::string_view line) { return parseListLine(line, folderPath, clock.now(), calendar); },
        isListEntryLine, beginsListLine);
}

} // namespace quillmere
