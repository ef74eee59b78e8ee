#include "QuillmereCore/Unicode.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>
#include <vector>

namespace quillmere::unicode {

namespace {

std::string toUTF8(const icu::UnicodeString& text) {
    std::string result;
    text.toUTF8String(result);
    return result;
}

icu::UnicodeString fromUTF8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string normalize(std::string_view text, const icu::Normalizer2* (*instance)(UErrorCode&)) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = instance(status);
    if (U_FAILURE(status)) {
        throw std::runtime_error("Unicode normalisation is not available");
    }
    icu::UnicodeString normalized = normalizer->normalize(fromUTF8(text), status);
    if (U_FAILURE(status)) {
        throw std::runtime_error("Unicode normalisation failed");
    }
    return toUTF8(normalized);
}

template <typename Visit>
void forEachScalar(std::string_view text, Visit visit) {
    int32_t index = 0;
    const auto length = static_cast<int32_t>(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    while (index < length) {
        int32_t start = index;
        UChar32 scalar = 0;
        U8_NEXT(bytes, index, length, scalar);
        if (!visit(scalar < 0 ? 0xFFFD : static_cast<char32_t>(scalar), start, index)) {
            return;
        }
    }
}

} // namespace

std::string nfc(std::string_view text) {
    return normalize(text, &icu::Normalizer2::getNFCInstance);
}

std::string nfd(std::string_view text) {
    return normalize(text, &icu::Normalizer2::getNFDInstance);
}

bool isNFC(std::string_view text) {
    if (!isValidUTF8(text)) {
        return false;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) {
        throw std::runtime_error("Unicode normalisation is not available");
    }
    const bool normalized = normalizer->isNormalizedUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), status);
    return U_SUCCESS(status) && normalized;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    return a == b || nfc(a) == nfc(b);
}

bool isValidUTF8(std::string_view text) {
    bool valid = true;
    int32_t index = 0;
    const auto length = static_cast<int32_t>(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    while (index < length && valid) {
        UChar32 scalar = 0;
        U8_NEXT(bytes, index, length, scalar);
        valid = scalar >= 0;
    }
    return valid;
}

std::int32_t scalarAt(std::string_view text, std::size_t& at) {
    if (at >= text.size()) {
        return -1;
    }
    const auto window = static_cast<int32_t>(std::min<std::size_t>(text.size() - at, U8_MAX_LENGTH));
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data() + at);
    int32_t length = 0;
    UChar32 scalar = 0;
    U8_NEXT(bytes, length, window, scalar);
    at += static_cast<std::size_t>(length);
    return scalar;
}

void appendUTF8(std::string& out, char32_t scalar) {
    char bytes[U8_MAX_LENGTH];
    int32_t length = 0;
    U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(scalar));
    out.append(bytes, static_cast<std::size_t>(length));
}

bool isWhitespaceOrNewline(char32_t scalar) {
    if (scalar == 0x09 || (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 ||
        scalar == 0x2029) {
        return true;
    }
    return u_charType(static_cast<UChar32>(scalar)) == U_SPACE_SEPARATOR;
}

bool containsWhitespaceOrNewline(std::string_view text) {
    bool found = false;
    forEachScalar(text, [&](char32_t scalar, int32_t, int32_t) {
        found = isWhitespaceOrNewline(scalar);
        return !found;
    });
    return found;
}

std::string trimmingWhitespaceAndNewlines(std::string_view text) {
    std::size_t first = text.size();
    std::size_t last = 0;
    forEachScalar(text, [&](char32_t scalar, int32_t start, int32_t end) {
        if (!isWhitespaceOrNewline(scalar)) {
            first = std::min(first, static_cast<std::size_t>(start));
            last = static_cast<std::size_t>(end);
        }
        return true;
    });
    if (first >= last) {
        return {};
    }
    return std::string(text.substr(first, last - first));
}

std::size_t scalarCount(std::string_view text) {
    std::size_t count = 0;
    forEachScalar(text, [&](char32_t, int32_t, int32_t) {
        ++count;
        return true;
    });
    return count;
}

std::string foldedForComparison(std::string_view text) {
    icu::UnicodeString value = fromUTF8(nfc(text));
    value.foldCase();
    return nfc(toUTF8(value));
}

namespace {

std::unique_ptr<icu::Collator> makeCollator() {
    // The C and POSIX locales map to a collation in plain byte order, which no person expects in a list
    // of names; the root collation is the neutral choice there.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getName()).starts_with("en_US_POSIX")) {
        locale = icu::Locale::getRoot();
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status) || !collator) {
        throw std::runtime_error("Unicode collation is not available");
    }
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    return collator;
}

// A collator is not safe for concurrent use; each thread keeps its own.
icu::Collator& threadCollator() {
    thread_local std::unique_ptr<icu::Collator> collator = makeCollator();
    return *collator;
}

} // namespace

int localizedStandardCompare(std::string_view a, std::string_view b) {
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult result =
        threadCollator().compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                     icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
    if (U_FAILURE(status)) {
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    return result == UCOL_LESS ? -1 : (result == UCOL_EQUAL ? 0 : 1);
}

std::string localizedStandardSortKey(std::string_view text) {
    std::string key;
    appendLocalizedStandardSortKey(text, key);
    return key;
}

void appendLocalizedStandardSortKey(std::string_view text, std::string& key) {
    // Ill-formed UTF-8 becomes U+FFFD here as it does in compareUTF8, so keys and comparisons agree. The
    // UTF-16 buffer is the thread's own and kept, so keying many names allocates nothing per name.
    thread_local std::vector<UChar> utf16;
    utf16.resize(std::max<std::size_t>(utf16.size(), text.size() + 1));
    int32_t utf16Length = 0;
    if (!text.empty()) {
        UErrorCode status = U_ZERO_ERROR;
        u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &utf16Length, text.data(),
                             static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
        if (U_FAILURE(status)) {
            throw std::runtime_error("Unicode collation keys are not available");
        }
    }
    icu::Collator& collator = threadCollator();
    const std::size_t start = key.size();
    // Most keys fit in this; a longer one is made again at its length.
    std::size_t room = 8 + 3 * static_cast<std::size_t>(utf16Length);
    key.resize(start + room);
    int32_t length =
        collator.getSortKey(utf16.data(), utf16Length, reinterpret_cast<uint8_t*>(key.data() + start),
                            static_cast<int32_t>(room));
    if (length > static_cast<int32_t>(room)) {
        room = static_cast<std::size_t>(length);
        key.resize(start + room);
        length =
            collator.getSortKey(utf16.data(), utf16Length, reinterpret_cast<uint8_t*>(key.data() + start),
                                static_cast<int32_t>(room));
    }
    // The length counts the terminating zero byte, which no other byte of a key equals.
    key.resize(start + (length > 0 ? static_cast<std::size_t>(length - 1) : 0));
}

namespace {

// A character iterator is not safe for concurrent use; each thread keeps its own.
icu::BreakIterator& characterBoundaries() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode createStatus = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), createStatus));
        if (U_FAILURE(createStatus) || !made) {
            throw std::runtime_error("Unicode character boundaries are not available");
        }
        return made;
    }();
    return *iterator;
}

// The last character boundary at or before `offset`, which lies inside the text set on `iterator`. The
// iterator moves an offset that falls inside a multi-byte sequence back to the sequence's start, and
// preceding() then skips a boundary sitting exactly there. following() from the offset and one step back
// lands on the last boundary at or before it either way; the offset lies inside the text, so following()
// always finds a boundary after it.
int32_t boundaryAtOrBefore(icu::BreakIterator& iterator, int32_t offset) {
    iterator.following(offset);
    const int32_t boundary = iterator.previous();
    return boundary == icu::BreakIterator::DONE || boundary < 0 ? 0 : boundary;
}

} // namespace

std::string truncatedToUTF8Length(std::string_view text, long maximumBytes) {
    if (maximumBytes <= 0) {
        return {};
    }
    if (text.size() <= static_cast<std::size_t>(maximumBytes)) {
        return std::string(text);
    }
    UErrorCode status = U_ZERO_ERROR;
    // Over UTF-8 text the iterator's boundaries are byte offsets, so no index conversion is needed.
    std::unique_ptr<UText, decltype(&utext_close)> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
    icu::BreakIterator& iterator = characterBoundaries();
    if (U_FAILURE(status)) {
        throw std::runtime_error("Unicode character boundaries are not available");
    }
    iterator.setText(utext.get(), status);
    if (U_FAILURE(status)) {
        throw std::runtime_error("Unicode character boundaries are not available");
    }
    const int32_t boundary = boundaryAtOrBefore(iterator, static_cast<int32_t>(maximumBytes));
    // Detach the text before the UText goes away.
    iterator.setText(icu::UnicodeString());
    return std::string(text.substr(0, static_cast<std::size_t>(boundary)));
}

std::size_t utf16Length(std::string_view text) {
    std::size_t units = 0;
    forEachScalar(text, [&](char32_t scalar, int32_t, int32_t) {
        units += scalar > 0xFFFF ? 2 : 1;
        return true;
    });
    return units;
}

std::string truncatedToUTF16Length(std::string_view text, long maximumUnits) {
    if (maximumUnits <= 0) {
        return {};
    }
    if (utf16Length(text) <= static_cast<std::size_t>(maximumUnits)) {
        return std::string(text);
    }
    const icu::UnicodeString units = fromUTF8(text);
    icu::BreakIterator& iterator = characterBoundaries();
    iterator.setText(units);
    const int32_t boundary = boundaryAtOrBefore(iterator, static_cast<int32_t>(maximumUnits));
    iterator.setText(icu::UnicodeString());
    return toUTF8(units.tempSubString(0, boundary));
}

} // namespace quillmere::unicode
