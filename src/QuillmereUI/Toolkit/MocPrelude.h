#pragma once

// Read by moc before every header of this library. moc follows includes but not the compiler's own set-up:
// a header whose first include is <compare> or <concepts> reaches the standard library's namespace macros
// before anything has defined them, and moc stops with a parse error. Any standard header defines them.
#include <cstddef>
