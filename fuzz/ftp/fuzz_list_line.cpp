// One LIST line, checked against the two line patterns evaluated by a regular-expression engine. The parser
// matches them by hand in one pass; on lines short enough for the engine's recursion both must agree on
// every field.
#include "FuzzSupport.h"
#include "QuillmereCore/RemotePath.h"
#include "QuillmereFTPS/FTPListLineParser.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <variant>

using namespace quillmere;

namespace {

// Runs parseListLine() and a slower reference on the same bytes and aborts at the first
// difference. expected() splits the line with the patterns and finish() applies the rules common
// to both formats. Both sides end as an Outcome, so the kind of result is compared first and its
// contents after. The reference takes dates and joined paths from the library's own helpers; only
// the splitting and the choice of outcome are independent.
constexpr std::size_t longestComparedLine = 512;

const std::regex& unixPattern() {
    // Compiled once and reused for all inputs. Exactly one space separates the date from the name,
    // so in "12:00  a" the second space belongs to the name.
    static const std::regex pattern(
        R"(^([bcdlps-][rwxstST-]{9}[+@.]?)\s+\d+\s+\S+\s+\S+\s+(\d+)\s+([A-Za-z]{3})\s+(\d{1,2})\s+(\d{2}:\d{2}|\d{4}) (.+)$)");
    return pattern;
}

const std::regex& dosPattern() {
    // Here the spaces before the name are swallowed, unlike in the Unix pattern: "<DIR>   pub"
    // gives "pub".
    static const std::regex pattern(
        R"(^(\d{2})-(\d{2})-(\d{2,4})\s+(\d{2}):(\d{2})(AM|PM)\s+(<DIR>|\d+)\s+(.+)$)");
    return pattern;
}

std::optional<std::uint64_t> unsignedValue(const std::string& digits) {
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would be
    // taken for a new one. 18446744073709551615 still fits; one more gives no value. Callers pass
    // digits only, since strtoull would also accept a sign.
    errno = 0;
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10);
    if (errno == ERANGE) {
        return std::nullopt;
    }
    return value;
}

using Outcome = std::variant<std::monostate, RemoteEntry, RemoteError::Case>; // no entry, entry, failure

// The order matters: "." and ".." are dropped before a path is built, and a link's target is
// already cut off, so a link listed as ". -> x" gives no entry rather than an error.
Outcome finish(RemoteEntry entry, std::string_view directory) {
    if (entry.name == "." || entry.name == "..") {
        return std::monostate{};
    }
    try {
        entry.path = RemotePath::child(entry.name, directory);
    } catch (const RemoteError& error) {
        return error.errorCase();
    }
    if (fuzz::holdsLineBreakOrNUL(entry.path)) {
        return RemoteError::Case::invalidResponse;
    }
    // A date taken from a listing line is always marked approximate; without a date the flag must
    // stay false, as checkEntry() demands.
    entry.dateIsApproximate = entry.modificationDate.has_value();
    return entry;
}

Outcome expected(const std::string& line, std::string_view directory, Date now) {
    if (line.starts_with("total ")) {
        const std::string rest = line.substr(6);
        const std::string digits = rest.starts_with('+') ? rest.substr(1) : rest;
        // "total 12" and "total +12" give no entry. A number too large for 64 bits, such as "total
        // 99999999999999999999", falls through, matches neither pattern and ends as
        // ftpCommandUnsupported.
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos &&
            unsignedValue(digits)) {
            return std::monostate{};
        }
    }
    std::smatch groups;
    if (std::regex_search(line, groups, unixPattern())) {
        RemoteEntry entry;
        const char type = groups[1].str().front();
        entry.kind = type == '-'   ? RemoteEntryKind::file
                     : type == 'd' ? RemoteEntryKind::directory
                     : type == 'l' ? RemoteEntryKind::symbolicLink
                                   : RemoteEntryKind::other;
        entry.name = groups[6].str();
        if (entry.kind == RemoteEntryKind::symbolicLink) {
            // Cuts at the first arrow, so "a -> b -> c" becomes "a". Without an arrow find()
            // returns npos and the whole name stays.
            entry.name = entry.name.substr(0, entry.name.find(" -> "));
        }
        // A size that overflows leaves the entry without a byte count instead of rejecting the
        // line.
        entry.byteCount = unsignedValue(groups[2].str());
        // A Unix line may give a time instead of a year, so `now` is passed along; DOS lines carry
        // their year.
        entry.modificationDate = parseUnixListDate(groups[3].str(), groups[4].str(), groups[5].str(), now);
        return finish(std::move(entry), directory);
    }
    if (std::regex_search(line, groups, dosPattern())) {
        RemoteEntry entry;
        const bool isDirectory = groups[7].str() == "<DIR>";
        entry.kind = isDirectory ? RemoteEntryKind::directory : RemoteEntryKind::file;
        entry.name = groups[8].str();
        entry.byteCount = isDirectory ? std::nullopt : unsignedValue(groups[7].str());
        entry.modificationDate = parseDOSListDate(groups[1].str(), groups[2].str(), groups[3].str(),
                                                  groups[4].str(), groups[5].str(), groups[6].str());
        return finish(std::move(entry), directory);
    }
    return RemoteError::Case::ftpCommandUnsupported;
}

// Byte-for-byte comparison: entry equality compares texts by canonical equivalence, which is looser.
bool sameEntry(const RemoteEntry& a, const RemoteEntry& b) {
    return a.name == b.name && a.path == b.path && a.kind == b.kind && a.byteCount == b.byteCount &&
           a.modificationDate == b.modificationDate && a.dateIsApproximate == b.dateIsApproximate;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Listing times have no zone, so a fixed one with summer time makes an input behave alike on
    // every machine. tzset() makes the C library take up the new value.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view directory = "/pub";
    // A constant `now` keeps a saved input reproducible on later days.
    const Date now = Date::fromUnixSeconds(1704196800);

    // Starts as monostate and stays so when the parser returns no entry. Exceptions other than
    // RemoteError are not caught and end the run as a crash.
    Outcome actual;
    try {
        if (auto entry = parseListLine(line, directory, now)) {
            fuzz::checkEntry(*entry);
            actual = std::move(*entry);
        }
    } catch (const RemoteError& error) {
        fuzz::checkParserError(error);
        actual = error.errorCase();
    }

    // Longer lines have still been through the parser and its invariant checks; only the
    // comparison is skipped.
    if (size > longestComparedLine) {
        return 0;
    }
    const Outcome reference = expected(line, directory, now);
    // Equal indexes are also what allows the std::get calls below, which throw when the variant
    // holds another alternative.
    if (actual.index() != reference.index()) {
        fuzz::fail("parser and patterns disagree on the outcome");
    }
    if (const auto* entry = std::get_if<RemoteEntry>(&actual)) {
        fuzz::check(sameEntry(*entry, std::get<RemoteEntry>(reference)),
                    "parser and patterns disagree on a field");
    }
    if (const auto* errorCase = std::get_if<RemoteError::Case>(&actual)) {
        fuzz::check(*errorCase == std::get<RemoteError::Case>(reference),
                    "parser and patterns disagree on the error");
    }
    return 0;
}
