#pragma once

#include <string>
#include <vector>

namespace quillmere::testing {

// A name a server may give a file, holding characters that would act if shown as they are, and how the
// application shows it (see visibleServerText).
struct ServerNameWithControls {
    std::string name;
    const char* shown;
};

// One of each kind: direction overrides, embeddings and isolates, marks, line breaks of every sort, C0, DEL
// and C1 controls, a byte that is not UTF-8, look-alikes of a plain name (a combining grapheme joiner, a
// variation selector that selects nothing, spaces other than U+0020); and names that show as they are.
inline std::vector<ServerNameWithControls> serverNamesWithControls() {
    return {
        {"invoice\u202Efdp.exe", "invoice\\u{202E}fdp.exe"},
        {"two\nlines.txt", "two\\u{000A}lines.txt"},
        {"cr\r\ttab\x1B[0m\x7F", "cr\\u{000D}\\u{0009}tab\\u{001B}[0m\\u{007F}"},
        {"\u2067isolated\u2069\u200E\u061C", "\\u{2067}isolated\\u{2069}\\u{200E}\\u{061C}"},
        {"embed\u202Aed\u202C\u2028sep\u0085\u200F",
         "embed\\u{202A}ed\\u{202C}\\u{2028}sep\\u{0085}\\u{200F}"},
        {"not utf-8 \xFF", "not utf-8 \\x{FF}"},
        {"zero\u034Fwidth\uFE0F\u00A0thin\u2009.txt",
         "zero\\u{034F}width\\u{FE0F}\\u{00A0}thin\\u{2009}.txt"},
        {"\u05E9\u05DC\u05D5\u05DD \u00DCberweisung.txt", "\u05E9\u05DC\u05D5\u05DD \u00DCberweisung.txt"},
    };
}

} // namespace quillmere::testing
