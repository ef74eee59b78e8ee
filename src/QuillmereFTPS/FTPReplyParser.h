#pragma once

#include "QuillmereCore/Date.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Parsers of the control connection's reply text: the lines a server sent during one request, separated by
// CR LF, in the order received. They keep no state and may run on any thread. Failures are RemoteError
// invalidResponse.
namespace quillmere {

// A final reply line: three digits, one space, then the text.
struct FTPReplyLine {
    int code = 0;
    std::string text;

    friend bool operator==(const FTPReplyLine&, const FTPReplyLine&) = default;
};

// None for continuation lines ("211-Features:"), a bare code ("226") and anything not starting with three
// ASCII digits and a space.
std::optional<FTPReplyLine> parseReplyLine(std::string_view line);

// The final reply lines of a reply text, in order; every other line is skipped.
std::vector<FTPReplyLine> finalReplyLines(std::string_view replyText);

// The byte count at the start of a SIZE reply's text ("1234" or "1234 bytes"). Throws invalidResponse when
// the first word is not a 64-bit unsigned decimal number.
std::uint64_t parseSizeReply(std::string_view text);

// The date at the start of an MDTM reply's text ("20240102030405", or with a fraction of a second after a
// "."), in UTC. Throws invalidResponse for any other first word and for dates that do not exist.
Date parseModificationTimeReply(std::string_view text);

// The upper-case feature names of the first multi-line 211 reply ("MLST type*;size*;" gives "MLST"), or
// none when the text holds no "211-" line followed by a "211 " line.
std::optional<std::set<std::string>> parseFeatureReply(std::string_view replyText);

// The quoted path of the last 257 reply ("257 \"/a\"\"b\" is current" gives /a"b), unchanged. Throws
// invalidResponse when there is none, the quote is not closed, or the path is not absolute or holds NUL, LF
// or CR.
std::string parseWorkingDirectoryReply(std::string_view replyText);

} // namespace quillmere
