/*
 * Reads reply text in two stages: the whole text is cut at CR LF, then single lines or words are
 * matched by their fixed prefixes. The size and time parsers expect text whose reply code is
 * already removed, as parseReplyLine delivers it, whereas the feature and directory parsers take
 * whole lines with their codes. The views cut from the input stay inside each function; results
 * are copied out.
 */
#include "QuillmereFTPS/FTPReplyParser.h"

#include "QuillmereCore/RemoteError.h"
#include "QuillmereFTPS/FTPFactLineParser.h"
#include "QuillmereFTPS/FTPParserText.h"

namespace quillmere {

using ftptext::isASCIIDigit;

std::optional<FTPReplyLine> parseReplyLine(std::string_view line) {
    // The length test comes first so that the four index reads stay in bounds. "226 " passes with
    // an empty text, as substr(4) at the very end is allowed.
    if (line.size() < 4 || !isASCIIDigit(line[0]) || !isASCIIDigit(line[1]) || !isASCIIDigit(line[2]) ||
        line[3] != ' ') {
        return std::nullopt;
    }
    const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    return FTPReplyLine{code, std::string(line.substr(4))};
}

std::vector<FTPReplyLine> finalReplyLines(std::string_view replyText) {
    std::vector<FTPReplyLine> replies;
    for (const std::string_view line : ftptext::splitAtCRLF(replyText)) {
        if (auto reply = parseReplyLine(line)) {
            replies.push_back(std::move(*reply));
        }
    }
    return replies;
}

std::uint64_t parseSizeReply(std::string_view text) {
    const auto words = ftptext::splitAtSpaces(text);
    if (words.empty()) {
        throw RemoteError::invalidResponse();
    }
    const auto byteCount = ftptext::decimalUInt64(words.front());
    // Words after the first are ignored, but the first must be a number throughout: "1234 bytes"
    // gives 1234, "1234bytes" throws.
    if (!byteCount) {
        throw RemoteError::invalidResponse();
    }
    return *byteCount;
}

Date parseModificationTimeReply(std::string_view text) {
    const auto words = ftptext::splitAtSpaces(text);
    if (words.empty()) {
        throw RemoteError::invalidResponse();
    }
    // The form of a machine listing's "modify" fact.
    return parseFactTimestamp(words.front());
}

std::optional<std::set<std::string>> parseFeatureReply(std::string_view replyText) {
    constexpr std::string_view opening = "211-";
    constexpr std::string_view closing = "211 ";
    const auto lines = ftptext::splitAtCRLF(replyText);
    std::size_t index = 0;
    while (index < lines.size() && !lines[index].starts_with(opening)) {
        ++index;
    }
    std::set<std::string> features;
    // Starts past the opening line, whose own text is not a feature. If no opening was found,
    // index is already the line count and the loop is skipped, giving none.
    for (++index; index < lines.size(); ++index) {
        std::string_view line = lines[index];
        // Returning just here means that a list cut off before its closing line yields none rather
        // than a partial set.
        if (line.starts_with(closing)) {
            return features;
        }
        // A feature line may repeat the "211-" prefix or begin with a space. The prefix is removed
        // here and the split drops leading spaces, so "211-SIZE" and " SIZE" both give "SIZE".
        if (line.starts_with(opening)) {
            line.remove_prefix(opening.size());
        }
        const auto words = ftptext::splitAtSpaces(line);
        if (!words.empty()) {
            features.insert(ftptext::uppercased(words.front()));
        }
    }
    return std::nullopt;
}

std::string parseWorkingDirectoryReply(std::string_view replyText) {
    constexpr std::string_view prefix = "257 \"";
    std::optional<std::string_view> found;
    for (const std::string_view line : ftptext::splitAtCRLF(replyText)) {
        if (line.starts_with(prefix)) {
            // Keeps overwriting, so the last matching line wins.
            found = line;
        }
    }
    if (!found) {
        throw RemoteError::invalidResponse();
    }
    const std::string_view quoted = found->substr(prefix.size());
    std::string path;
    bool closed = false;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        if (quoted[i] != '"') {
            // A doubled quote stands for one quote in the path, and the extra increment skips its
            // second half. A single quote ends the path, and the text after it is ignored.
            path.push_back(quoted[i]);
        } else if (i + 1 < quoted.size() && quoted[i + 1] == '"') {
            path.push_back('"');
            ++i;
        } else {
            closed = true;
            break;
        }
    }
    if (!closed || !path.starts_with('/') || ftptext::holdsLineBreakOrNUL(path)) {
        throw RemoteError::invalidResponse();
    }
    return path;
}

} // namespace quillmere
