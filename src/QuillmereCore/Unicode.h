#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere::unicode {

// Normalisation forms of UTF-8 text. Invalid UTF-8 sequences become U+FFFD.
std::string nfc(std::string_view text);
std::string nfd(std::string_view text);
// Whether `text` is valid UTF-8 in normalisation form C already: nfc() would return it unchanged.
bool isNFC(std::string_view text);

// Texts compare as Unicode texts: canonically equivalent texts are equal, letter case matters.
bool canonicallyEqual(std::string_view a, std::string_view b);

bool isValidUTF8(std::string_view text);

// The scalar that begins at byte `at` of `text`; `at` moves past it (past the bytes of a broken sequence as
// far as it goes). Negative at the end of the text and for broken UTF-8.
std::int32_t scalarAt(std::string_view text, std::size_t& at);
// Appends the UTF-8 bytes of a Unicode scalar.
void appendUTF8(std::string& out, char32_t scalar);

// White space and line breaks: general category Zs, tab, U+000A to U+000D, U+0085, U+2028, U+2029.
bool isWhitespaceOrNewline(char32_t scalar);
bool containsWhitespaceOrNewline(std::string_view text);
std::string trimmingWhitespaceAndNewlines(std::string_view text);

// Number of Unicode scalars in valid UTF-8 text.
std::size_t scalarCount(std::string_view text);

// NFC followed by full case folding: the key under which two local file names count as the same name.
std::string foldedForComparison(std::string_view text);

// Orders names as a person expects in a file list: by the user's collation, digits as numbers
// ("server 9" before "Server 10"). Negative, zero or positive like strcmp.
int localizedStandardCompare(std::string_view a, std::string_view b);

// The bytes under which `text` sorts by localizedStandardCompare: two keys compared byte by byte as unsigned
// values (memcmp, or std::string's own ordering) give the same sign as comparing the two texts, at a
// fraction of the cost, so a long list is keyed once and then sorted by plain byte comparisons. Keys made
// under one locale on any thread compare with each other.
std::string localizedStandardSortKey(std::string_view text);
// Appends localizedStandardSortKey(text) to `key`, for keying many texts into one block of memory.
void appendLocalizedStandardSortKey(std::string_view text, std::string& key);

// The longest prefix of `text` that fits in `maximumBytes` bytes of UTF-8 and ends on a boundary between
// user-perceived characters (extended grapheme clusters), so an accented letter, an emoji with its
// modifiers or a flag is kept or dropped whole. A budget of 0 or less gives the empty string.
std::string truncatedToUTF8Length(std::string_view text, long maximumBytes);

// Length in UTF-16 code units, the measure of texts that other systems limit by "characters": a scalar
// beyond the Basic Multilingual Plane (most emoji) counts 2. Invalid UTF-8 bytes count 1 each, as U+FFFD.
std::size_t utf16Length(std::string_view text);

// The longest prefix of `text` whose UTF-16 length is at most `maximumUnits` and that ends on a boundary
// between user-perceived characters; a text within the limit comes back unchanged. A limit of 0 or less
// gives the empty string.
std::string truncatedToUTF16Length(std::string_view text, long maximumUnits);

} // namespace quillmere::unicode
