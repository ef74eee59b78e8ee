#pragma once

#include <QString>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// A name or path from a server as it may be shown anywhere in the application. A server can put characters
// in a name that act instead of showing, or show as nothing: a right-to-left override turns
// "invoice\u202Efdp.exe" into what reads "invoiceexe.pdf", a newline breaks a one-line cell in two, a
// zero-width space makes "zero\u200Bwidth.txt" look like another file's name. Each such character is written
// out as its code point, "\u{202E}", so that it shows and does nothing: what Unicode classes as a control, a
// format character or a line or paragraph separator, every bidirectional control, and the other ignorable
// characters that are not marks. So are the characters that pass for others: every space but U+0020 (a
// no-break or thin space reads as an ordinary one), the spaces at either end of the text ("report.txt "
// beside "report.txt"), the combining grapheme joiner, and a variation selector that selects nothing (one
// after a Latin letter). A joiner stays only where it visibly joins or parts the characters around it (an
// emoji sequence, a conjunct, Persian letters kept apart), a variation selector only after a character it
// picks a form of (an emoji, an ideograph). A byte that is not part of well-formed UTF-8 shows as "\x{FF}",
// and a backslash that would read as the start of such an escape as "\u{005C}", so that the shown text names
// exactly one original. Everything else (letters of any script, emoji, marks, spaces between words, a lone
// backslash) stays as it is. Only for showing: files are saved and servers are asked under the original.
QString visibleServerText(std::string_view text);

// The original of a text that visibleServerText showed, for a field where the user edits a shown server path:
// every escape that visibleServerText writes is read back; anything else, typed or not, is kept as it is.
std::string serverTextFromVisible(const QString& shown);

// Server names for a sentence, each shown as visibleServerText does and in quotation marks: "“a”", "“a” and
// “b”", "“a”, “b” and “c”", or the first `shown` of them and "and <n> more". Empty for no names.
std::string quotedServerNames(const std::vector<std::string>& names, std::size_t shown);

} // namespace quillmere
