#include "QuillmereCore/TextEscape.h"

namespace quillmere {

std::string unescapedText(std::string_view written,
                          const std::function<std::optional<TextEscape>(std::string_view)>& escapeAt) {
    std::string original;
    original.reserve(written.size());
    for (std::size_t at = 0; at < written.size();) {
        if (written[at] == '\\') {
            if (const std::optional<TextEscape> escape = escapeAt(written.substr(at))) {
                original += escape->original;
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
