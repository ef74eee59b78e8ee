#pragma once

#include <QString>
#include <string_view>

namespace quillmere {

// A server's text (a name, a path) as it can be shown without acting on what surrounds it: control
// characters, line and paragraph separators and the bidirectional controls that reorder or isolate text
// appear as their escaped code points ("\u202E", "\u000A"), and bytes that are not UTF-8 as escaped bytes
// ("\xE9"). Everything else is shown as it is.
QString visibleServerText(std::string_view text);

} // namespace quillmere
