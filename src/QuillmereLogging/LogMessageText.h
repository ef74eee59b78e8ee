#pragma once

#include <string>
#include <string_view>

// The written form of a log message, as sanitizedLogMessage (AppLogger.h) writes it. Log files are read in
// terminals and editors, and what they record comes in part from servers (file names, paths, replies): a
// character that acts there instead of showing (ESC sequences that retitle a window or clear the screen, a
// right-to-left override, a line break) or that shows as nothing (a zero-width space) is written as an
// escape, so that each record is one line that shows what it holds, and each written message reads back to
// exactly the text it was written from.
//
// The escapes: "\r", "\n" and "\0" for CR, LF and NUL; "\x1B" for the other C0 controls and DEL; "\u202E" for
// a character of the Basic Multilingual Plane and "\U000E0001" above it, for the C1 controls, the format
// characters (the direction marks, embeddings, overrides and isolates, U+061C, the zero-width space, joiners,
// word joiner and byte order mark, soft hyphen, tags), line and paragraph separators and the other
// default-ignorable characters that are not marks; "\xFF" for each byte that is not part of well-formed
// UTF-8. A backslash is written "\\" where what follows would otherwise read as one of these escapes, and as
// itself everywhere else ("C:\Users" stays). Digits are upper case. The braces of the form that the
// application shows names in ("\u{202E}") make no escape here, so a name already shown that way passes
// unchanged.
namespace quillmere {

// The text a message was written from: every escape that sanitizedLogMessage writes read back, anything else
// kept as it is. For a cut message, the cut text followed by the mark.
std::string unescapedLogMessage(std::string_view written);

// A line of a log file in the written form: the characters that a line written before they were escaped may
// still hold raw are escaped, everything else stays. A line already in the written form is returned as it is.
std::string logLineInWrittenForm(std::string_view line);

} // namespace quillmere
