/*
 * Tells which characters a reader cannot see, and turns escaped text back in one left-to-right
 * pass that leaves the recognition of escapes to the caller.
 */
#include "QuillmereCore/TextEscape.h"

#include <unicode/uchar.h>

namespace quillmere {

bool isInvisibleCharacter(char32_t c) {
    const auto scalar = static_cast<UChar32>(c);
    switch (u_charType(scalar)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
        return true;
    default:
        break;
    }
    // A variation selector such as U+FE0F is default-ignorable but a mark, so it gives false.
    return u_hasBinaryProperty(scalar, UCHAR_BIDI_CONTROL) ||
           (u_hasBinaryProperty(scalar, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) &&
            (U_GET_GC_MASK(scalar) & U_GC_M_MASK) == 0);
}

std::string unescapedText(std::string_view written,
                          const std::function<std::optional<TextEscape>(std::string_view)>& escapeAt) {
    std::string original;
    original.reserve(written.size());
    for (std::size_t at = 0; at < written.size();) {
        if (written[at] == '\\') {
            if (const std::optional<TextEscape> escape = escapeAt(written.substr(at))) {
                original += escape->original;
                // The length must be at least 1 for the loop to advance. The replacement is not
                // scanned again.
                at += escape->length;
                continue;
            }
        }
        original += written[at];
        ++at;
    }
    return original;
}

} // namespace quillmere
