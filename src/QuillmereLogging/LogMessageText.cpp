#include "QuillmereLogging/LogMessageText.h"

#include "QuillmereCore/TextEscape.h"
#include "QuillmereCore/URIText.h"
#include "QuillmereCore/Unicode.h"
#include "QuillmereLogging/AppLogger.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quillmere {

namespace {

constexpr std::size_t messageScalarLimit = 8192;
constexpr std::string_view truncationMark = "\u2026 [truncated]";

// Printable ASCII other than the backslash: the text of most messages, which needs nothing written out.
bool isPlainByte(char byte) {
    return byte >= 0x20 && byte < 0x7F && byte != '\\';
}

std::uint32_t hexValue(std::string_view digits) {
    std::uint32_t value = 0;
    for (const char c : digits) {
        const std::uint32_t digit = c <= '9' ? static_cast<std::uint32_t>(c - '0')
                                             : static_cast<std::uint32_t>((c | 0x20) - 'a' + 10);
        value = value * 16 + digit;
    }
    return value;
}

// Whether `text` begins with `count` hex digits.
bool beginsWithHex(std::string_view text, std::size_t count) {
    return text.size() >= count && std::all_of(text.begin(), text.begin() + count, uri::isHexDigit);
}

void appendHex(std::string& out, char kind, std::uint32_t value, int digits) {
    char escape[sizeof "\\U0010FFFF"];
    std::snprintf(escape, sizeof escape, "\\%c%0*X", kind, digits, static_cast<unsigned>(value));
    out += escape;
}

void appendScalarEscape(std::string& out, UChar32 c) {
    switch (c) {
    case '\r':
        out += "\\r";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\0':
        out += "\\0";
        return;
    default:
        break;
    }
    if (c < 0x80) {
        appendHex(out, 'x', static_cast<std::uint32_t>(c), 2);
    } else if (c <= 0xFFFF) {
        appendHex(out, 'u', static_cast<std::uint32_t>(c), 4);
    } else {
        appendHex(out, 'U', static_cast<std::uint32_t>(c), 8);
    }
}

// Appends the characters of `text` that are written as escapes as their escapes and everything else as it
// is; `backslash` writes each backslash, given the text after it.
template <typename Backslash>
void appendWritten(std::string& out, std::string_view text, Backslash backslash) {
    for (std::size_t at = 0; at < text.size();) {
        const char byte = text[at];
        if (isPlainByte(byte)) {
            out += byte;
            ++at;
        } else if (byte == '\\') {
            ++at;
            backslash(out, text.substr(at));
        } else if (static_cast<unsigned char>(byte) < 0x80) {
            appendScalarEscape(out, static_cast<UChar32>(byte));
            ++at;
        } else {
            const std::size_t start = at;
            const UChar32 c = unicode::scalarAt(text, at);
            if (c < 0) {
                for (std::size_t index = start; index < at; ++index) {
                    appendHex(out, 'x', static_cast<unsigned char>(text[index]), 2);
                }
            } else if (isInvisibleCharacter(static_cast<char32_t>(c))) {
                appendScalarEscape(out, c);
            } else {
                out.append(text.substr(start, at - start));
            }
        }
    }
}

// Whether what follows a backslash, as written, would make it read as the start of an escape: another
// backslash (written ones included: every escape begins with one), or "r", "n", "0", "x" and two hex digits,
// "u" and four, "U" and eight.
bool continuesAsEscape(std::string_view rest) {
    if (rest.empty()) {
        return false;
    }
    const char next = rest.front();
    if (next == '\\' || next == 'r' || next == 'n' || next == '0') {
        return true;
    }
    if ((next == 'x' && beginsWithHex(rest.substr(1), 2)) ||
        (next == 'u' && beginsWithHex(rest.substr(1), 4)) ||
        (next == 'U' && beginsWithHex(rest.substr(1), 8))) {
        return true;
    }
    if (isPlainByte(next)) {
        return false;
    }
    std::size_t at = 0;
    const UChar32 c = unicode::scalarAt(rest, at);
    return c < 0 || isInvisibleCharacter(static_cast<char32_t>(c));
}

// The first `limit` scalars of `text`, a byte of broken UTF-8 counting as one; none when it has no more.
std::optional<std::string_view> cutText(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return std::nullopt;
    }
    std::size_t at = 0;
    for (std::size_t scalars = 0; scalars < limit && at < text.size(); ++scalars) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
        } else {
            unicode::scalarAt(text, at);
        }
    }
    if (at == text.size()) {
        return std::nullopt;
    }
    return text.substr(0, at);
}

// The escape at the start of `text`, which begins with a backslash; none when the backslash stands for
// itself.
std::optional<TextEscape> escapeAt(std::string_view text) {
    if (text.size() < 2) {
        return std::nullopt;
    }
    switch (text[1]) {
    case '\\':
        return TextEscape{"\\", 2};
    case 'r':
        return TextEscape{"\r", 2};
    case 'n':
        return TextEscape{"\n", 2};
    case '0':
        return TextEscape{std::string(1, '\0'), 2};
    case 'x':
        if (beginsWithHex(text.substr(2), 2)) {
            return TextEscape{std::string(1, static_cast<char>(hexValue(text.substr(2, 2)))), 4};
        }
        return std::nullopt;
    case 'u':
    case 'U': {
        const std::size_t digits = text[1] == 'u' ? 4 : 8;
        if (!beginsWithHex(text.substr(2), digits)) {
            return std::nullopt;
        }
        const std::uint32_t value = hexValue(text.substr(2, digits));
        if (value > 0x10FFFF || U_IS_SURROGATE(value)) {
            return std::nullopt;
        }
        TextEscape escape{{}, 2 + digits};
        unicode::appendUTF8(escape.original, static_cast<char32_t>(value));
        return escape;
    }
    default:
        return std::nullopt;
    }
}

} // namespace

std::string sanitizedLogMessage(std::string_view text) {
    const std::optional<std::string_view> cut = cutText(text, messageScalarLimit);
    const std::string_view kept = cut.value_or(text);
    if (std::all_of(kept.begin(), kept.end(), isPlainByte) && !cut) {
        return std::string(text);
    }
    std::string out;
    out.reserve(kept.size() + truncationMark.size());
    appendWritten(out, kept, [](std::string& written, std::string_view rest) {
        written += continuesAsEscape(rest) ? "\\\\" : "\\";
    });
    if (cut) {
        out += truncationMark;
    }
    return out;
}

std::string unescapedLogMessage(std::string_view written) {
    return unescapedText(written, escapeAt);
}

std::string logLineInWrittenForm(std::string_view line) {
    if (std::all_of(line.begin(), line.end(), [](char byte) { return byte >= 0x20 && byte < 0x7F; })) {
        return std::string(line);
    }
    std::string out;
    out.reserve(line.size());
    appendWritten(out, line, [](std::string& written, std::string_view) { written += '\\'; });
    return out;
}

} // namespace quillmere
