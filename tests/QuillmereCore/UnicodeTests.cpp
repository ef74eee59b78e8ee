#include "QuillmereCore/Unicode.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

namespace quillmere {
namespace {

const std::string composed = "caf\xC3\xA9";    // café, NFC
const std::string decomposed = "cafe\xCC\x81"; // café, NFD

TEST(Unicode, NormalisationFormsAndCanonicalEquality) {
    EXPECT_EQ(unicode::nfc(decomposed), composed);
    EXPECT_EQ(unicode::nfd(composed), decomposed);
    EXPECT_TRUE(unicode::canonicallyEqual(composed, decomposed));
    EXPECT_FALSE(unicode::canonicallyEqual("Cafe", "cafe"));
    EXPECT_TRUE(unicode::isNFC(composed));
    EXPECT_FALSE(unicode::isNFC(decomposed));
    EXPECT_TRUE(unicode::isNFC("plain/ascii"));
    EXPECT_TRUE(unicode::isNFC(""));
    EXPECT_FALSE(unicode::isNFC("\xFF\xFE broken")) << "nfc() would replace the bytes";
}

TEST(Unicode, TrimsUnicodeWhiteSpaceAndLineBreaksAtBothEnds) {
    const std::pair<std::string, std::string> cases[] = {
        {"  a b  ", "a b"},
        {"\t\r\n x \xE2\x80\xA8", "x"},       // line separator
        {"\xE3\x80\x80name\xC2\xA0", "name"}, // ideographic space, no-break space
        {"\xC2\x85", ""},                     // next line
        {"   ", ""},
        {"", ""},
        {"\u200Ba", "\u200Ba"}, // zero-width space is not white space
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(unicode::trimmingWhitespaceAndNewlines(input), expected) << input;
    }
    EXPECT_TRUE(unicode::containsWhitespaceOrNewline("a\u2003b")); // em space
    EXPECT_FALSE(unicode::containsWhitespaceOrNewline("ab"));
}

TEST(Unicode, ValidatesUTF8AndCountsScalars) {
    EXPECT_TRUE(unicode::isValidUTF8(composed));
    EXPECT_FALSE(unicode::isValidUTF8("\xC3"));
    EXPECT_FALSE(unicode::isValidUTF8("\xED\xA0\x80")); // surrogate
    EXPECT_EQ(unicode::scalarCount(decomposed), 5u);
    EXPECT_EQ(unicode::scalarCount("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"), 2u); // flag: two scalars
}

TEST(Unicode, FoldedNamesMatchAcrossCaseAndNormalisation) {
    EXPECT_EQ(unicode::foldedForComparison("CAF\xC3\x89"), unicode::foldedForComparison(decomposed));
    EXPECT_NE(unicode::foldedForComparison("a"), unicode::foldedForComparison("b"));
}

TEST(Unicode, LocalizedStandardOrderComparesNumbersAsNumbers) {
    EXPECT_LT(unicode::localizedStandardCompare("server 9", "Server 10"), 0);
    EXPECT_LT(unicode::localizedStandardCompare("file2", "file10"), 0);
    EXPECT_EQ(unicode::localizedStandardCompare("same", "same"), 0);
}

TEST(Unicode, SortKeysOrderAsTheComparisonDoes) {
    const std::string names[] = {"file2",
                                 "file10",
                                 "File10",
                                 "file010",
                                 "apple",
                                 "Banana",
                                 "banana",
                                 "caf\xC3\xA9",
                                 "cafe\xCC\x81",
                                 "cafe",
                                 "Caf\xC3\xA9 2",
                                 "",
                                 " ",
                                 "_x",
                                 "9",
                                 "10",
                                 "\xE6\x97\xA5\xE6\x9C\xAC",
                                 "\xFF\xFE broken",
                                 "a\xC3\x9F",
                                 "ass",
                                 "Zebra",
                                 "z\xCC\x8C",
                                 "\xF0\x9F\x98\x80"};
    const auto sign = [](int value) {
        return (value > 0) - (value < 0);
    };
    for (const auto& a : names) {
        for (const auto& b : names) {
            const std::string keyA = unicode::localizedStandardSortKey(a);
            const std::string keyB = unicode::localizedStandardSortKey(b);
            EXPECT_EQ(sign(keyA.compare(keyB)), sign(unicode::localizedStandardCompare(a, b)))
                << "\"" << a << "\" against \"" << b << "\"";
        }
    }
    // Canonically equivalent spellings share one key; digit runs count by value.
    EXPECT_EQ(unicode::localizedStandardSortKey("caf\xC3\xA9"),
              unicode::localizedStandardSortKey("cafe\xCC\x81"));
    EXPECT_LT(unicode::localizedStandardSortKey("file2"), unicode::localizedStandardSortKey("file10"));
    // A name far longer than the first guess of the key's size.
    const std::string longName(5000, 'x');
    EXPECT_LT(unicode::localizedStandardSortKey(longName), unicode::localizedStandardSortKey(longName + "y"));

    // Keys appended one after another into one block are the same bytes.
    std::string block = "before";
    std::vector<std::size_t> starts;
    for (const auto& name :
         {std::string("file10"), longName, std::string(), std::string("\xFF\xFE broken")}) {
        starts.push_back(block.size());
        unicode::appendLocalizedStandardSortKey(name, block);
        EXPECT_EQ(block.substr(starts.back()), unicode::localizedStandardSortKey(name));
    }
    EXPECT_EQ(block.substr(0, starts.front()), "before");
}

TEST(Unicode, TruncationKeepsWholeUserPerceivedCharacters) {
    const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";     // 8 bytes, one character
    const std::string thumbsUp = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"; // emoji + skin tone, 8 bytes
    // Man, zero-width joiner, woman, joiner, girl, joiner, boy: 25 bytes, one character.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"
                               "\xE2\x80\x8D\xF0\x9F\x91\xA6";
    const struct {
        std::string text;
        long budget;
        std::string expected;
    } cases[] = {
        {"abc", 0, ""},
        {"abc", -5, ""},
        {"abc", 3, "abc"},
        {"abc", 100, "abc"},
        {"abc", 2, "ab"},
        {"x" + decomposed, 5, "xcaf"}, // e + combining accent (3 bytes) is one character
        {"x" + decomposed, 6, "xcaf"},
        {"x" + decomposed, 7, "x" + decomposed},
        {"a" + flag, 8, "a"}, // never half a flag
        {"a" + flag, 9, "a" + flag},
        {"ab" + thumbsUp + "c", 9, "ab"}, // never the emoji without its modifier
        {"ab" + thumbsUp + "c", 10, "ab" + thumbsUp},
        {"\xE6\x97\xA5\xE6\x9C\xAC", 5, "\xE6\x97\xA5"}, // three-byte letters cut whole
        // A budget that ends exactly where a multi-byte character ends keeps that character.
        {"\xE6\x97\xA5\xE6\x9C\xAC", 3, "\xE6\x97\xA5"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", 4, "\xE6\x97\xA5"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", 6, "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 6, "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"\xE6\x97\xA5", 2, ""},
        {"a" + composed, 1, "a"},
        {"a" + composed, 4, "acaf"},
        {composed + "x", 5, composed},
        {std::string(300, 'n'), 240, std::string(240, 'n')},
        {std::string(240, 'n'), 240, std::string(240, 'n')},
        {std::string(241, 'n'), 240, std::string(240, 'n')},
        {std::string(238, 'n') + "\xC3\xA9\xC3\xA9", 240, std::string(238, 'n') + "\xC3\xA9"},
        {decomposed + decomposed, 6, decomposed}, // the accent stays with its letter at the cut
        {decomposed + decomposed, 5, "caf"},
        {decomposed + decomposed, 7, decomposed + "c"},
        {family + "z", 25, family}, // a joined sequence of 25 bytes is one character
        {family + "z", 24, ""},
        {"z" + family, 25, "z"},
        {family, 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unicode::truncatedToUTF8Length(c.text, c.budget), c.expected)
            << c.text << " / " << c.budget;
    }
}

TEST(Unicode, UTF16LengthCountsCodeUnits) {
    EXPECT_EQ(unicode::utf16Length(""), 0u);
    EXPECT_EQ(unicode::utf16Length(composed), 4u);
    EXPECT_EQ(unicode::utf16Length(decomposed), 5u);
    EXPECT_EQ(unicode::utf16Length("\xF0\x9F\x98\x80"), 2u);         // one emoji beyond the BMP
    EXPECT_EQ(unicode::utf16Length("\xE6\x97\xA5"), 1u);             // a three-byte letter is one unit
    EXPECT_EQ(unicode::utf16Length(std::string("a\xFF") + "b"), 3u); // an invalid byte counts as U+FFFD
}

TEST(Unicode, UTF16TruncationKeepsWholeUserPerceivedCharacters) {
    const std::string emoji = "\xF0\x9F\x98\x80";                    // two units
    const std::string thumbsUp = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"; // emoji + skin tone, four units
    const struct {
        std::string text;
        long limit;
        std::string expected;
    } cases[] = {
        {"abc", 0, ""},
        {"abc", -1, ""},
        {"abc", 3, "abc"},
        {"abc", 2, "ab"},
        {std::string(3999, 'n') + emoji, 4000, std::string(3999, 'n')}, // the emoji is never split
        {std::string(3998, 'n') + emoji, 4000, std::string(3998, 'n') + emoji},
        {std::string(4000, 'n'), 4000, std::string(4000, 'n')},
        {"a" + thumbsUp + "b", 4, "a"}, // never the emoji without its modifier
        {"a" + thumbsUp + "b", 5, "a" + thumbsUp},
        {"x" + decomposed + "y", 5, "xcaf"}, // the accent stays with its letter
        {"x" + decomposed + "y", 6, "x" + decomposed},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 2, "\xE6\x97\xA5\xE6\x9C\xAC"},
    };
    for (const auto& c : cases) {
        const std::string cut = unicode::truncatedToUTF16Length(c.text, c.limit);
        EXPECT_EQ(cut, c.expected) << c.text.substr(0, 20) << " / " << c.limit;
        EXPECT_LE(unicode::utf16Length(cut), static_cast<std::size_t>(std::max(c.limit, 0L)));
    }
}

} // namespace
} // namespace quillmere
