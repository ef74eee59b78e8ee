#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// An escape found at the start of a written text: what it stands for, and how many bytes it takes there.
struct TextEscape {
    std::string original;
    std::size_t length = 0;
};

// Whether `c` acts instead of showing, or shows as nothing: controls (Cc), format characters (Cf: the
// direction controls, zero-width space, word joiner, byte order mark, soft hyphen, the joiners, tags), line
// and paragraph separators (Zl, Zp), and the other default-ignorable characters that are not marks on a
// character before them (the Hangul fillers, code points kept for future format characters).
bool isInvisibleCharacter(char32_t c);

// Reads a written text back: each backslash at which `escapeAt` (handed the text from that backslash on)
// recognises an escape stands for its original; every other byte stands for itself.
std::string unescapedText(std::string_view written,
                          const std::function<std::optional<TextEscape>(std::string_view)>& escapeAt);

} // namespace quillmere
