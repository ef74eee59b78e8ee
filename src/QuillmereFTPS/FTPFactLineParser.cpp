/*
 * Parses lines of the form "facts name", as FTP's MLSD and MLST send them, into remote entries.
 * readFactFields() splits a line at its first space, has readFacts() pick out the facts and checks
 * them; parseFactLine() builds the entry from the result, and isFactEntryLine() only asks whether
 * the same reading succeeds. parseMLSTReply() finds the fact line in a whole reply and passes it
 * to parseFactLine(). Malformed lines end in RemoteError::invalidResponse, and a line for the
 * folder itself or its parent gives an empty optional.
 */
#include "QuillmereFTPS/FTPFactLineParser.h"

#include "QuillmereCore/RemoteError.h"
#include "QuillmereCore/RemotePath.h"
#include "QuillmereFTPS/FTPParserText.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace quillmere {

namespace {

using ftptext::daysInMonth;
using ftptext::isASCIIDigit;

// The views point into the text given to readFacts(), so they are valid only as long as that text
// is.
struct Facts {
    bool any = false;
    std::optional<std::string_view> type;
    std::optional<std::string_view> size;
    std::optional<std::string_view> modify;
};

// Splits "a=1;B=2;;" into its facts, keeping only those the parser reads; a later fact of the same name
// replaces an earlier one.
Facts readFacts(std::string_view text) {
    Facts facts;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find(';', start), text.size());
        const std::string_view piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) {
            continue;
        }
        // Only the first equals sign splits, so "type=OS.unix=slink:/x" gives the name "type" and
        // the value "OS.unix=slink:/x".
        const std::size_t equals = piece.find('=');
        if (equals == std::string_view::npos) {
            throw RemoteError::invalidResponse();
        }
        facts.any = true;
        const std::string name = ftptext::lowercased(piece.substr(0, equals));
        const std::string_view value = piece.substr(equals + 1);
        if (name == "type") {
            facts.type = value;
        } else if (name == "size") {
            facts.size = value;
        } else if (name == "modify") {
            facts.modify = value;
        }
    }
    return facts;
}

RemoteEntryKind kindOfType(const std::string& type) {
    if (type == "file") {
        return RemoteEntryKind::file;
    }
    if (type == "dir") {
        return RemoteEntryKind::directory;
    }
    // A substring match, because the type may carry a prefix and a target, as in
    // "os.unix=slink:/x". Both spellings are needed: "symlink" does not contain "slink".
    if (type.find("slink") != std::string::npos || type.find("symlink") != std::string::npos) {
        return RemoteEntryKind::symbolicLink;
    }
    return RemoteEntryKind::other;
}

// Expects digits only, and few enough for an int; the callers pass at most four, already checked.
int digitsValue(std::string_view digits) {
    int value = 0;
    for (const char c : digits) {
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

// Reads YYYYMMDDHHMMSS with an optional fraction, taken as UTC. For "20240229123045.5" the day is
// number 19782 since the epoch and the time of day is 45045 seconds, so the result is 1709209845
// seconds plus 0.5.
Date parseFactTimestamp(std::string_view value) {
    constexpr std::size_t digitCount = 14;
    const std::size_t point = value.find('.');
    const std::string_view digits = value.substr(0, point);
    if (digits.size() != digitCount || !std::all_of(digits.begin(), digits.end(), isASCIIDigit)) {
        throw RemoteError::invalidResponse();
    }
    double fraction = 0;
    if (point != std::string_view::npos) {
        const std::string_view fractionDigits = value.substr(point + 1);
        if (fractionDigits.empty() ||
            !std::all_of(fractionDigits.begin(), fractionDigits.end(), isASCIIDigit)) {
            throw RemoteError::invalidResponse();
        }
        const std::string number = "0." + std::string(fractionDigits);
        std::from_chars(number.data(), number.data() + number.size(), fraction);
    }
    // The characters are known to be digits here, but the ranges are still open. The month is
    // tested before daysInMonth() is called with it, so "20230230000000" is rejected for its day,
    // while a month of 13 never reaches that call.
    const int year = digitsValue(digits.substr(0, 4));
    const int month = digitsValue(digits.substr(4, 2));
    const int day = digitsValue(digits.substr(6, 2));
    const int hour = digitsValue(digits.substr(8, 2));
    const int minute = digitsValue(digits.substr(10, 2));
    const int second = digitsValue(digits.substr(12, 2));
    // The Gregorian calendar has no year 0: its year before 1 is 1 BC.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59) {
        throw RemoteError::invalidResponse();
    }
    const std::int64_t unixSeconds =
        ftptext::daysSinceUnixEpoch(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return Date::fromUnixSeconds(static_cast<double>(unixSeconds)).addingSeconds(fraction);
}

namespace {

// What a fact line's facts say of its item, read and checked; the name is the line's text after them.
struct FactFields {
    std::string type; // lower-cased
    std::optional<std::uint64_t> size;
    std::optional<Date> modification;
    std::string_view name;
    // The folder itself or its parent, whose other facts are not read.
    bool namesNoItem = false;
};

// The name is everything after the first space, so "type=file;size=5; a b.txt" keeps "a b.txt"
// whole. It is a view into the line, which must outlive the returned fields.
FactFields readFactFields(std::string_view line) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) {
        throw RemoteError::invalidResponse();
    }
    const Facts facts = readFacts(line.substr(0, space));
    if (!facts.any || !facts.type) {
        throw RemoteError::invalidResponse();
    }
    FactFields fields{ftptext::lowercased(*facts.type), std::nullopt, std::nullopt, line.substr(space + 1)};
    fields.namesNoItem =
        fields.type == "cdir" || fields.type == "pdir" || fields.name == "." || fields.name == "..";
    if (fields.namesNoItem) {
        return fields; // the type is checked before the size
    }
    if (facts.size) {
        fields.size = ftptext::decimalUInt64(*facts.size);
        if (!fields.size) {
            throw RemoteError::invalidResponse();
        }
    }
    if (facts.modify) {
        fields.modification = parseFactTimestamp(*facts.modify);
    }
    return fields;
}

} // namespace

std::optional<RemoteEntry> parseFactLine(std::string_view line, std::string_view directory,
                                         std::optional<std::string_view> requestedPath) {
    const FactFields fields = readFactFields(line);
    const std::string_view name = fields.name;
    if (fields.namesNoItem) {
        return std::nullopt;
    }

    RemoteEntry entry;
    entry.kind = kindOfType(fields.type);
    entry.byteCount = fields.size;
    entry.modificationDate = fields.modification;
    // With a requested path the entry takes its path and name from the request, not from what the
    // server wrote after the facts.
    entry.path = requestedPath ? std::string(*requestedPath) : RemotePath::child(name, directory);
    if (entry.path.empty() || ftptext::holdsLineBreakOrNUL(entry.path)) {
        throw RemoteError::invalidResponse();
    }
    entry.name = requestedPath ? RemotePath::lastComponent(*requestedPath) : std::string(name);
    entry.dateIsApproximate = false;
    return entry;
}

// A line for the folder or its parent counts too, and the path checks of parseFactLine() are not
// made, so true does not promise an entry.
bool isFactEntryLine(std::string_view line) {
    try {
        readFactFields(line);
        return true;
    } catch (const RemoteError&) {
        return false;
    }
}

bool holdsTypeFact(std::string_view text) {
    constexpr std::string_view typeFact = "type=";
    // The predicate lowers only the text's characters, so the pattern itself must stay lower-case.
    const auto found = std::search(text.begin(), text.end(), typeFact.begin(), typeFact.end(),
                                   [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
    return found != text.end();
}

RemoteEntry parseMLSTReply(std::string_view replyText, std::string_view path) {
    for (const std::string_view line : ftptext::splitAtCRLF(replyText)) {
        if (!line.starts_with(' ')) {
            continue;
        }
        const std::string_view factLine = line.substr(1);
        if (!holdsTypeFact(factLine)) {
            continue;
        }
        // The first candidate decides: if it fails to parse or stands for the folder itself or its
        // parent, the reply is rejected and no later line is tried.
        auto entry = parseFactLine(factLine, RemotePath::parent(path), path);
        if (!entry) {
            throw RemoteError::invalidResponse();
        }
        return std::move(*entry);
    }
    throw RemoteError::invalidResponse();
}

} // namespace quillmere
