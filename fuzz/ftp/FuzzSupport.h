#pragma once

#include "QuillmereCore/RemoteEntry.h"
#include "QuillmereCore/RemoteError.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

// Checks shared by the fuzz targets. A broken invariant aborts, which libFuzzer records as a crash with the
// input that caused it.
namespace quillmere::fuzz {

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

inline void check(bool condition, const char* what) {
    if (!condition) {
        fail(what);
    }
}

inline bool holdsLineBreakOrNUL(std::string_view text) {
    return text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
}

// What every parsed entry must satisfy, whatever the server sent.
inline void checkEntry(const RemoteEntry& entry) {
    check(!entry.name.empty(), "entry without a name");
    check(!entry.path.empty(), "entry without a path");
    check(!holdsLineBreakOrNUL(entry.path), "entry path with a line break or NUL");
    check(entry.dateIsApproximate == false || entry.modificationDate.has_value(),
          "approximate date without a date");
}

// Parsers may only fail with the two cases that describe a bad reply or listing.
inline void checkParserError(const RemoteError& error) {
    check(error.errorCase() == RemoteError::Case::invalidResponse ||
              error.errorCase() == RemoteError::Case::ftpCommandUnsupported,
          "parser failed with an unexpected case");
}

} // namespace quillmere::fuzz
