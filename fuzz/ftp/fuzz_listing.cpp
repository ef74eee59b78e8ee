// Whole MLSD and LIST bodies, as a data connection delivers them.
#include "FuzzSupport.h"
#include "QuillmereCore/Clock.h"
#include "QuillmereFTPS/FTPListLineParser.h"
#include "QuillmereFTPS/FTPListing.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>

using namespace quillmere;

namespace {

void checkListing(const std::vector<RemoteEntry>& entries, std::string_view folder) {
    std::set<std::string> paths;
    for (const RemoteEntry& entry : entries) {
        fuzz::checkEntry(entry);
        fuzz::check(entry.name != "." && entry.name != "..", "listing holds the folder or its parent");
        fuzz::check(entry.name.find('/') == std::string::npos, "listed name holds a slash");
        fuzz::check(entry.path == std::string(folder) + entry.name, "listed path is not folder and name");
        fuzz::check(paths.insert(entry.path).second, "listing repeats a path");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A zone with clock changes, so dates near them are exercised.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view folder = "/pub/";
    // A fixed clock keeps a crash reproducible; 2024-01-02 12:00 UTC sits near a year boundary.
    const ManualClock clock(Date::fromUnixSeconds(1704196800));
    try {
        checkListing(parseMLSDListing(body, folder).entries, folder);
    } catch (const RemoteError& error) {
        fuzz::checkParserError(error);
    }
    try {
        const auto [entries, unreadable] = parseLISTListing(body, folder, clock);
        checkListing(entries, folder);
        if (unreadable > 0) {
            // Lines left out take the entries their names began on with them: no line-by-line match.
            return 0;
        }
        // The listing shares one calendar between its lines; each line read alone must give the same entry.
        std::size_t index = 0;
        for (const std::string& line : listingLines(body)) {
            const auto alone = parseListLine(line, folder, clock.now());
            if (!alone) {
                continue;
            }
            fuzz::check(index < entries.size(), "listing lost an entry");
            const RemoteEntry& entry = entries[index++];
            fuzz::check(entry.dateIsApproximate == entry.modificationDate.has_value(),
                        "LIST date not marked approximate");
            fuzz::check(alone->path == entry.path && alone->modificationDate == entry.modificationDate &&
                            alone->byteCount == entry.byteCount && alone->kind == entry.kind,
                        "listing and single line disagree");
        }
        fuzz::check(index == entries.size(), "listing gained an entry");
    } catch (const RemoteError& error) {
        fuzz::checkParserError(error);
    }
    return 0;
}
