#include "QuillmereUI/Toolkit/VisibleServerText.h"

#include "QuillmereCore/TextEscape.h"
#include "QuillmereCore/Unicode.h"

#include <QByteArray>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

namespace quillmere {

namespace {

// The longest escape written: "\u{10FFFF}".
constexpr std::size_t longestEscape = 10;

// Marks that show as nothing, the combining grapheme joiner and variation selectors, have rules of their
// own below.
constexpr char32_t space = 0x20;
constexpr char32_t combiningGraphemeJoiner = 0x034F;
constexpr char32_t zeroWidthNonJoiner = 0x200C;
constexpr char32_t zeroWidthJoiner = 0x200D;
constexpr std::uint8_t viramaCombiningClass = 9;

// A space other than U+0020: a no-break, thin, hair or ideographic space reads as an ordinary space, or as
// none, so that "a\u00A0b" passes for "a b".
bool isOtherSpace(char32_t c) {
    return c != space && u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

// Written out wherever it stands: it acts instead of showing, shows as nothing (a combining grapheme joiner
// is a mark that changes no glyph), or passes for another character.
bool alwaysWrittenOut(char32_t c) {
    return isInvisibleCharacter(c) || isOtherSpace(c) || c == combiningGraphemeJoiner;
}

bool isVariationSelector(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_VARIATION_SELECTOR);
}

bool inScript(UChar32 c, std::initializer_list<UScriptCode> scripts) {
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(c, &status);
    return U_SUCCESS(status) && std::find(scripts.begin(), scripts.end(), script) != scripts.end();
}

// Whether variation selector `selector` picks a form of `base`, the character just before it. Sequences are
// defined for few characters; after any other a selector changes nothing on screen, and "e\uFE0F" would
// pass for "e". What counts as selectable:
// - the text and emoji presentation selectors (U+FE0E, U+FE0F) after a character with the Emoji property,
//   digits, "#" and "*" included (keycaps);
// - the other standardized selectors (U+FE00 to U+FE0D) after an ideograph (compatibility ideographs), a
//   mathematical symbol, or a letter or mark of the scripts that define such sequences (Myanmar, Phags-pa,
//   Manichaean, Egyptian hieroglyphs);
// - the supplementary selectors (U+E0100 to U+E01EF) after an ideograph, the only characters registered
//   with ideographic variation sequences;
// - the Mongolian free variation selectors after a Mongolian character.
// A selector at the start of the text, after another selector or after a character that is written out
// selects nothing.
bool selectsVariant(UChar32 base, char32_t selector) {
    if (base < 0 || alwaysWrittenOut(static_cast<char32_t>(base)) ||
        isVariationSelector(static_cast<char32_t>(base))) {
        return false;
    }
    if (selector == 0xFE0E || selector == 0xFE0F) {
        return u_hasBinaryProperty(base, UCHAR_EMOJI);
    }
    const bool ideograph = u_hasBinaryProperty(base, UCHAR_IDEOGRAPHIC);
    if (selector >= 0xFE00 && selector <= 0xFE0D) {
        return ideograph || u_charType(base) == U_MATH_SYMBOL ||
               inScript(base, {USCRIPT_MYANMAR, USCRIPT_PHAGS_PA, USCRIPT_MANICHAEAN,
                               USCRIPT_EGYPTIAN_HIEROGLYPHS});
    }
    if (selector >= 0xE0100) {
        return ideograph;
    }
    return inScript(base, {USCRIPT_MONGOLIAN});
}

// The character that ends just before byte `end` of `text`; `end` moves to its start. Negative at the start
// of the text and for broken UTF-8.
UChar32 scalarBefore(std::string_view text, std::size_t& end) {
    if (end == 0) {
        return -1;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto index = static_cast<std::int32_t>(end);
    UChar32 c = 0;
    U8_PREV(bytes, 0, index, c);
    end = static_cast<std::size_t>(index);
    return c;
}

bool isLetter(UChar32 c) {
    return c >= 0 && (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0;
}

bool sameScript(UChar32 a, UChar32 b) {
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(a, &status);
    return U_SUCCESS(status) && script != USCRIPT_COMMON && script != USCRIPT_INHERITED &&
           uscript_getScript(b, &status) == script && U_SUCCESS(status);
}

// The nearest character that `step` (scalarBefore or unicode::scalarAt) reaches from byte `at`, passing over
// the characters that `skipped` names unless they are written out themselves; negative when there is none.
template <typename Skipped>
UChar32 nearest(std::string_view text, std::size_t at, UChar32 (*step)(std::string_view, std::size_t&),
                Skipped skipped) {
    UChar32 c = step(text, at);
    while (c >= 0 && skipped(c) && !alwaysWrittenOut(static_cast<char32_t>(c))) {
        c = step(text, at);
    }
    return c;
}

std::int32_t joiningType(UChar32 c) {
    return c < 0 ? U_JT_NON_JOINING : u_getIntPropertyValue(c, UCHAR_JOINING_TYPE);
}

// Whether the joiner (U+200C or U+200D) in bytes [start, end) of `text` shows by what it does to the
// characters around it, and so stays as itself. Everywhere else it would change nothing on screen and is
// written out. It shows:
// - after a virama and before a letter of the virama's script, where it picks a half form, a conjunct or a
//   visible virama ("\u0915\u094D\u200D\u0937" in Devanagari);
// - as a non-joiner between a letter that joins on its left and one that joins on its right (joining types L
//   or D, then R or D) of one script, apart from the marks on them, where it parts letters that would join
//   (Persian "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645"). A joiner there changes nothing, the
//   letters join anyway;
// - as a joiner after an emoji (with its modifiers and variation selectors) and before another, where it
//   makes one picture of the two (woman, joiner, laptop: a woman technologist).
// These are the places where internationalised domain names and emoji sequences allow them.
bool joinerShows(std::string_view text, std::size_t start, std::size_t end, char32_t joiner) {
    std::size_t before = start;
    const UChar32 previous = scalarBefore(text, before);
    std::size_t after = end;
    const UChar32 next = unicode::scalarAt(text, after);
    if (previous >= 0 && u_getCombiningClass(previous) == viramaCombiningClass && isLetter(next) &&
        sameScript(previous, next)) {
        return true;
    }
    if (joiner == zeroWidthNonJoiner) {
        const auto transparent = [](UChar32 c) {
            return joiningType(c) == U_JT_TRANSPARENT;
        };
        const UChar32 left = nearest(text, start, scalarBefore, transparent);
        const UChar32 right = nearest(text, end, unicode::scalarAt, transparent);
        const std::int32_t leftType = joiningType(left);
        const std::int32_t rightType = joiningType(right);
        return (leftType == U_JT_LEFT_JOINING || leftType == U_JT_DUAL_JOINING) &&
               (rightType == U_JT_RIGHT_JOINING || rightType == U_JT_DUAL_JOINING) && sameScript(left, right);
    }
    const auto extending = [](UChar32 c) {
        return u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK) == U_GCB_EXTEND;
    };
    const UChar32 emoji = nearest(text, start, scalarBefore, extending);
    return emoji >= 0 && next >= 0 && u_hasBinaryProperty(emoji, UCHAR_EXTENDED_PICTOGRAPHIC) &&
           u_hasBinaryProperty(next, UCHAR_EXTENDED_PICTOGRAPHIC);
}

// Whether the character (not ASCII) in bytes [start, end) of `text` is written out.
bool writtenOut(std::string_view text, std::size_t start, std::size_t end, char32_t c) {
    if (isVariationSelector(c)) {
        std::size_t before = start;
        return !selectsVariant(scalarBefore(text, before), c);
    }
    if (!alwaysWrittenOut(c)) {
        return false;
    }
    return !((c == zeroWidthJoiner || c == zeroWidthNonJoiner) && joinerShows(text, start, end, c));
}

// Whether `c` is one that visibleServerText may write out, where it stands or somewhere: what an escape
// may stand for when it is read back.
bool mayBeWrittenOut(char32_t c) {
    return alwaysWrittenOut(c) || isVariationSelector(c) || c == space || c == U'\\';
}

// Text that needs nothing written out: printable ASCII without a backslash and without a space at either
// end, the common case of a name.
bool isPlain(std::string_view text) {
    if (!text.empty() && (text.front() == ' ' || text.back() == ' ')) {
        return false;
    }
    return std::all_of(text.begin(), text.end(),
                       [](char byte) { return byte >= 0x20 && byte < 0x7F && byte != '\\'; });
}

// Whether a backslash followed by `rest` would read as the start of an escape.
bool readsAsEscape(std::string_view rest) {
    return rest.starts_with("u{") || rest.starts_with("x{");
}

void appendCodePoint(std::string& shown, char32_t c) {
    // Room for any value the type holds, though only scalars (at most "\u{10FFFF}") come here.
    char escape[sizeof "\\u{FFFFFFFF}"];
    std::snprintf(escape, sizeof escape, "\\u{%04X}", static_cast<unsigned>(c));
    shown += escape;
}

void appendByte(std::string& shown, unsigned char byte) {
    char escape[longestEscape + 1];
    std::snprintf(escape, sizeof escape, "\\x{%02X}", static_cast<unsigned>(byte));
    shown += escape;
}

// The escape that visibleServerText writes at the start of `text`, which begins with a backslash: written
// exactly as it would write it, so that typed look-alikes ("\u{41}", "\u{202e}") stay text.
std::optional<TextEscape> escapeAt(std::string_view text) {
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
    TextEscape escape;
    if (codePoint) {
        if (!mayBeWrittenOut(value)) {
            return std::nullopt;
        }
        appendCodePoint(written, value);
        unicode::appendUTF8(escape.original, value);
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
    // Spaces at either end are written out, every one of them: "report.txt " would pass for "report.txt",
    // and a count of spaces at the edge of a cell is not something anybody reads.
    const std::size_t firstKept = std::min(text.find_first_not_of(' '), text.size());
    const std::size_t lastKept = text.find_last_not_of(' ');
    const std::size_t trailingSpaces = lastKept == std::string_view::npos ? 0 : lastKept + 1;
    std::string shown;
    shown.reserve(text.size() + 16);
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            const bool edgeSpace = byte == ' ' && (at < firstKept || at >= trailingSpaces);
            if (isInvisibleCharacter(byte) || edgeSpace ||
                (byte == '\\' && readsAsEscape(text.substr(at + 1)))) {
                appendCodePoint(shown, byte);
            } else {
                shown += static_cast<char>(byte);
            }
            ++at;
            continue;
        }
        // One character of at most four bytes; a broken sequence is consumed as far as it goes.
        const std::size_t start = at;
        const UChar32 c = unicode::scalarAt(text, at);
        if (c < 0) {
            for (std::size_t index = start; index < at; ++index) {
                appendByte(shown, static_cast<unsigned char>(text[index]));
            }
        } else if (writtenOut(text, start, at, static_cast<char32_t>(c))) {
            appendCodePoint(shown, static_cast<char32_t>(c));
        } else {
            shown.append(text.substr(start, at - start));
        }
    }
    return QString::fromStdString(shown);
}

std::string serverTextFromVisible(const QString& shown) {
    const QByteArray utf8 = shown.toUtf8();
    const std::string_view text(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    return unescapedText(text, escapeAt);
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
