#include "QuillmereUI/Toolkit/VisibleServerText.h"

#include <QByteArray>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <unicode/utf8.h>

namespace quillmere {

namespace {

// The longest escape written: "\u{10FFFF}".
constexpr std::size_t longestEscape = 10;

// Characters that steer the direction of the text around them or break its line instead of showing.
bool acts(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Text that needs nothing written out: printable ASCII without a backslash, the common case of a name.
bool isPlain(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char byte) { return byte >= 0x20 && byte < 0x7F && byte != '\\'; });
}

// Whether a backslash followed by `rest` would read as the start of an escape.
bool readsAsEscape(std::string_view rest) {
    return rest.starts_with("u{") || rest.starts_with("x{");
}

void appendCodePoint(std::string& shown, char32_t c) {
    char escape[longestEscape + 1];
    std::snprintf(escape, sizeof escape, "\\u{%04X}", static_cast<unsigned>(c));
    shown += escape;
}

void appendByte(std::string& shown, unsigned char byte) {
    char escape[longestEscape + 1];
    std::snprintf(escape, sizeof escape, "\\x{%02X}", static_cast<unsigned>(byte));
    shown += escape;
}

struct Escape {
    std::string original;
    std::size_t length = 0;
};

// The escape that visibleServerText writes at the start of `text`, which begins with a backslash: written
// exactly as it would write it, so that typed look-alikes ("\u{41}", "\u{202e}") stay text.
std::optional<Escape> escapeAt(std::string_view text) {
    const bool codePoint = text.starts_with("\\u{");
    if (!codePoint && !text.starts_with("\\x{")) {
        return std::nullopt;
    }
    const std::size_t close = text.substr(0, longestEscape).find('}');
    if (close == std::string_view::npos || close == 3) {
        return std::nullopt;
    }
    const std::string_view digits = text.substr(3, close - 3);
    char32_t value = 0;
    for (const char digit : digits) {
        const bool decimal = digit >= '0' && digit <= '9';
        if (!decimal && !(digit >= 'A' && digit <= 'F')) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<char32_t>(decimal ? digit - '0' : digit - 'A' + 10);
    }
    std::string written;
    Escape escape;
    if (codePoint) {
        if (!acts(value) && value != U'\\') {
            return std::nullopt;
        }
        appendCodePoint(written, value);
        char bytes[U8_MAX_LENGTH];
        std::int32_t length = 0;
        U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(value));
        escape.original.assign(bytes, static_cast<std::size_t>(length));
    } else {
        // Only bytes of broken UTF-8 are written this way, and those are never ASCII.
        if (value < 0x80 || value > 0xFF) {
            return std::nullopt;
        }
        appendByte(written, static_cast<unsigned char>(value));
        escape.original += static_cast<char>(value);
    }
    if (text.substr(0, close + 1) != written) {
        return std::nullopt;
    }
    escape.length = close + 1;
    return escape;
}

} // namespace

QString visibleServerText(std::string_view text) {
    if (isPlain(text)) {
        return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    }
    std::string shown;
    shown.reserve(text.size() + 16);
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            if (acts(byte)) {
                appendCodePoint(shown, byte);
            } else if (byte == '\\' && readsAsEscape(text.substr(at + 1))) {
                appendCodePoint(shown, byte);
            } else {
                shown += static_cast<char>(byte);
            }
            ++at;
            continue;
        }
        // One character of at most four bytes; a broken sequence is consumed as far as it goes.
        const auto window = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - at, 4));
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data() + at);
        std::int32_t length = 0;
        UChar32 c = 0;
        U8_NEXT(bytes, length, window, c);
        if (c < 0) {
            for (std::int32_t index = 0; index < length; ++index) {
                appendByte(shown, bytes[index]);
            }
        } else if (acts(static_cast<char32_t>(c))) {
            appendCodePoint(shown, static_cast<char32_t>(c));
        } else {
            shown.append(text.substr(at, static_cast<std::size_t>(length)));
        }
        at += static_cast<std::size_t>(length);
    }
    return QString::fromStdString(shown);
}

std::string serverTextFromVisible(const QString& shown) {
    const QByteArray utf8 = shown.toUtf8();
    const std::string_view text(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    std::string original;
    original.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == '\\') {
            if (const std::optional<Escape> escape = escapeAt(text.substr(at))) {
                original += escape->original;
                at += escape->length;
                continue;
            }
        }
        original += text[at];
        ++at;
    }
    return original;
}

std::string quotedServerNames(const std::vector<std::string>& names, std::size_t shown) {
    shown = std::min(names.size(), shown);
    std::string list;
    for (std::size_t index = 0; index < shown; ++index) {
        if (index > 0) {
            list += index + 1 == shown && shown == names.size() ? " and " : ", ";
        }
        list += "\u201C" + visibleServerText(names[index]).toStdString() + "\u201D";
    }
    if (shown < names.size()) {
        list += " and " + std::to_string(names.size() - shown) + " more";
    }
    return list;
}

} // namespace quillmere
