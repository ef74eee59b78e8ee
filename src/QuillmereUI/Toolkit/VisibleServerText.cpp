#include "QuillmereUI/Toolkit/VisibleServerText.h"

#include "QuillmereCore/Unicode.h"

#include <algorithm>
#include <cstddef>

namespace quillmere {

namespace {

// The length of the well-formed UTF-8 sequence that `text` starts with, or 0. No shorter part of a longer
// sequence is well-formed, so the first length that is, is the sequence's.
std::size_t sequenceLength(std::string_view text) {
    for (std::size_t length = 1; length <= std::min<std::size_t>(4, text.size()); ++length) {
        if (unicode::isValidUTF8(text.substr(0, length))) {
            return length;
        }
    }
    return 0;
}

bool actsOnText(char32_t scalar) {
    return scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F) || scalar == 0x061C || scalar == 0x200E ||
           scalar == 0x200F || scalar == 0x2028 || scalar == 0x2029 ||
           (scalar >= 0x202A && scalar <= 0x202E) || (scalar >= 0x2066 && scalar <= 0x2069);
}

QString hex(char32_t value, int digits) {
    return QStringLiteral("%1").arg(static_cast<uint>(value), digits, 16, QLatin1Char('0')).toUpper();
}

} // namespace

QString visibleServerText(std::string_view text) {
    QString shown;
    shown.reserve(static_cast<qsizetype>(text.size()));
    while (!text.empty()) {
        const std::size_t length = sequenceLength(text);
        if (length == 0) {
            shown += QStringLiteral("\\x") + hex(static_cast<unsigned char>(text.front()), 2);
            text.remove_prefix(1);
            continue;
        }
        const QString character = QString::fromUtf8(text.data(), static_cast<qsizetype>(length));
        const char32_t scalar = character.size() == 2 ? QChar::surrogateToUcs4(character[0], character[1])
                                                      : character[0].unicode();
        shown += actsOnText(scalar) ? QStringLiteral("\\u") + hex(scalar, 4) : character;
        text.remove_prefix(length);
    }
    return shown;
}

} // namespace quillmere
