#pragma once

#include "QuillmereCore/Unicode.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmere::DiagnosticDescription {

// The longest problem description sent with a diagnostic archive, in UTF-16 code units.
inline constexpr std::size_t maximumLength = 4000;

// The text's length in UTF-16 code units (an emoji beyond the BMP counts 2).
inline std::size_t length(std::string_view text) {
    return unicode::utf16Length(text);
}

// The longest prefix of whole user-perceived characters within the limit; no marker is added.
inline std::string limited(std::string_view text) {
    return unicode::truncatedToUTF16Length(text, static_cast<long>(maximumLength));
}

} // namespace quillmere::DiagnosticDescription
