/*
 * Checks how raw FTP reply text is turned into values: single reply lines, a size, a modification
 * time, a set of feature names and a working directory. The size and time parsers are given the
 * text after the reply code, while the feature and directory parsers are given whole replies and
 * must find the right lines themselves. Text that yields no value ends in one of two ways: an
 * empty optional where the absence is an ordinary answer, or a RemoteError that
 * expectInvalidResponse checks. The last test repeats the parsers on very large input.
 */
#include "QuillmereCore/RemoteError.h"
#include "QuillmereFTPS/FTPReplyParser.h"

#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace quillmere {
namespace {

// Passes only if the call throws a RemoteError with the invalidResponse case. A normal return is
// recorded as a non-fatal failure, so a loop over inputs goes on to the next one; an exception of
// another type is not caught here and fails the whole test.
void expectInvalidResponse(const std::function<void()>& parse, const std::string& input) {
    try {
        parse();
        ADD_FAILURE() << "no failure for: " << input;
    } catch (const RemoteError& error) {
        EXPECT_EQ(error.errorCase(), RemoteError::Case::invalidResponse) << input;
    }
}

TEST(FTPReplyLineTests, AcceptsOnlyThreeDigitsSpaceAndText) {
    struct Case {
        std::string line;
        std::optional<FTPReplyLine> expected;
    };
    // Exactly one space separates code and text, so "250  two spaces" keeps its second space. That
    // space is required even when the text is empty: "213 " is a reply, "226" is not. The last row
    // spells 220 in non-ASCII digits, which do not count as digits here.
    const std::vector<Case> cases{
        {"220 Ready", FTPReplyLine{220, "Ready"}},
        {"213 ", FTPReplyLine{213, ""}},
        {"257 \"/a b\" is current", FTPReplyLine{257, "\"/a b\" is current"}},
        {"250  two spaces", FTPReplyLine{250, " two spaces"}},
        {"211-Features:", std::nullopt},
        {"226", std::nullopt},
        {"22 short", std::nullopt},
        {"2x0 Bad", std::nullopt},
        {" 220 Ready", std::nullopt},
        {"220\tTab", std::nullopt},
        {"", std::nullopt},
        {"\xd9\xa2\xd9\xa2\xd9\xa0 Arabic-Indic digits", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseReplyLine(c.line), c.expected) << c.line;
    }
}

TEST(FTPReplyLineTests, FinalReplyLinesKeepsOrderAndSkipsTheRest) {
    // Two of the four lines drop out: "211-Features:" has a hyphen after its code and "226" has no
    // space.
    const auto replies = finalReplyLines("220 Ready\r\n211-Features:\r\n226\r\n213 1234\r\n");
    EXPECT_EQ(replies, (std::vector<FTPReplyLine>{{220, "Ready"}, {213, "1234"}}));

    // Only CR LF ends a line: a lone LF or CR stays inside the text.
    EXPECT_EQ(finalReplyLines("200 a\nb\r\n350 c\rd"),
              (std::vector<FTPReplyLine>{{200, "a\nb"}, {350, "c\rd"}}));
    EXPECT_TRUE(finalReplyLines("").empty());
}

TEST(FTPSizeReplyTests, ReadsTheLeadingNumber) {
    EXPECT_EQ(parseSizeReply("1234"), 1234u);
    EXPECT_EQ(parseSizeReply("1234 bytes"), 1234u);
    // Spaces around the number are skipped, and leading zeros do not count towards overflow: the
    // last row has more digits than the largest 64-bit value and still reads as 12.
    EXPECT_EQ(parseSizeReply("   42   "), 42u);
    EXPECT_EQ(parseSizeReply("+7"), 7u);
    EXPECT_EQ(parseSizeReply("0"), 0u);
    EXPECT_EQ(parseSizeReply("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(parseSizeReply("000000000000000000000000000000012"), 12u);
}

TEST(FTPSizeReplyTests, RefusesTextWithoutANumber) {
    // The number must end at a space or at the end of the text, so "12x" fails where "1234 bytes"
    // passes. 18446744073709551616 is one above the largest value and must fail rather than wrap
    // to 0. A leading tab is not skipped as a space is.
    for (const std::string text :
         {"", "   ", "abc", "12x", "-1", "+", "18446744073709551616", "1,234", "0x10", "\t12"}) {
        expectInvalidResponse([&] { parseSizeReply(text); }, text);
    }
}

TEST(FTPModificationTimeReplyTests, ReadsTheLeadingTimestampInUTC) {
    // 2024-01-02 03:04:05 UTC.
    const Date date = Date::fromUnixSeconds(1704164645);
    EXPECT_EQ(parseModificationTimeReply("20240102030405"), date);
    EXPECT_EQ(parseModificationTimeReply("20240102030405 UTC"), date);
    EXPECT_EQ(parseModificationTimeReply("20240102030405.25"), date.addingSeconds(0.25));
    // The near misses have 13 and 15 digits instead of 14, a 30 February, an hour of 24, and a
    // decimal point with no digits after it.
    for (const std::string text : {"", "  ", "2024010203040", "202401020304056", "20240230030405",
                                   "20240102240405", "20240102030405.", "1704164645", "Jan 02 03:04"}) {
        expectInvalidResponse([&] { parseModificationTimeReply(text); }, text);
    }
}

TEST(FTPFeatureReplyTests, ReadsFirstWordOfEachFeatureLineInUpperCase) {
    const std::string reply =
        "211-Features:\r\n MDTM\r\n REST STREAM\r\n SIZE\r\n mlst type*;size*;modify*;\r\n"
        " MLSD\r\n UTF8\r\n211 End\r\n";
    EXPECT_EQ(parseFeatureReply(reply),
              (std::set<std::string>{"MDTM", "REST", "SIZE", "MLST", "MLSD", "UTF8"}));
}

TEST(FTPFeatureReplyTests, FindsTheMultiLineReplyAmongOtherReplies) {
    // A login on a fresh connection puts its own replies before FEAT's; a second "211-" line inside the reply
    // is a feature line with its code, and blank lines add nothing.
    const std::string reply =
        "220 Welcome\r\n230 Logged in\r\n211-Extensions supported:\r\n EPSV\r\n"
        "211-size\r\n\r\n    \r\n211 END\r\n257 \"/\" is current\r\n211-Later:\r\n X\r\n";
    // "211 END" closes the reply, so X in the later "211-" reply is not added.
    EXPECT_EQ(parseFeatureReply(reply), (std::set<std::string>{"EPSV", "SIZE"}));
}

TEST(FTPFeatureReplyTests, UnknownOrEmptyFeatureLists) {
    // An empty optional means no complete feature list was found: no "211-" line opened one, or no
    // "211 " line closed it. A list that opens and closes with nothing between is known to be
    // empty, hence the empty set in the last check.
    EXPECT_EQ(parseFeatureReply("211 No features\r\n"), std::nullopt);
    EXPECT_EQ(parseFeatureReply("211-Features:\r\n MLST\r\n"), std::nullopt);
    EXPECT_EQ(parseFeatureReply("500 FEAT not understood\r\n"), std::nullopt);
    EXPECT_EQ(parseFeatureReply(""), std::nullopt);
    EXPECT_EQ(parseFeatureReply("211-Features:\r\n211 End\r\n"), std::set<std::string>{});
}

// The literal is split after \x9f because the "e" that follows would otherwise be read as one more
// hex digit.
TEST(FTPFeatureReplyTests, UpperCasesBeyondASCII) {
    // Feature names are compared in upper case; the mapping is Unicode's, so "ß" becomes "SS".
    EXPECT_EQ(parseFeatureReply("211-x\r\n stra\xc3\x9f"
                                "e\r\n211 y"),
              (std::set<std::string>{"STRASSE"}));
}

TEST(FTPWorkingDirectoryReplyTests, ReadsTheQuotedPath) {
    struct Case {
        std::string reply;
        std::string path;
    };
    // A doubled quote inside the path stands for one quote, and the first single quote ends the
    // path, so later quoted text on the line is ignored. With several 257 lines the last one
    // decides, which gives "/second".
    const std::vector<Case> cases{
        {"257 \"/home/user\" is the current directory\r\n", "/home/user"},
        {"257 \"/data/x\"\"y\" here", "/data/x\"y"},
        {"257 \"/\"\"\"", "/\""},
        {"257 \"/a b/\" trailing slash kept", "/a b/"},
        {"257 \"/first\"\r\n257 \"/second\"\r\n", "/second"},
        {"230 Logged in\r\n257 \"/\" \"not this\"\r\n226 Done\r\n", "/"},
        {"257 \"/caf\xc3\xa9\"", "/caf\xc3\xa9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseWorkingDirectoryReply(c.reply), c.path) << c.reply;
    }
}

TEST(FTPWorkingDirectoryReplyTests, RefusesUnusablePaths) {
    // In the doubled-quote row the two final quotes read as one quote within the path, which
    // leaves it unclosed. The last row shows that a bad final 257 line is an error and does not
    // fall back to the good one before it. The NUL row needs an explicit length, since a plain
    // literal would be cut at the NUL.
    const std::vector<std::string> replies{
        "",
        "257 \"relative\" is current",
        "257 \"/no closing quote",
        "257 \"/ends with doubled quote\"\"",
        "257 /unquoted",
        "257 \"\"",
        "250 \"/wrong code\"",
        "257-\"/continuation\"",
        std::string("257 \"/a\0b\"", 11),
        "257 \"/a\rb\"",
        "257 \"/a\nb\"",
        "257 \"/good\"\r\n257 \"bad\"",
    };
    for (const std::string& reply : replies) {
        expectInvalidResponse([&] { parseWorkingDirectoryReply(reply); }, reply);
    }
}

TEST(FTPReplyParserTests, HugeRepliesAreHandled) {
    const std::string big(100 * 1024, 'x');
    // The trailing run of x has no reply code, so only the 226 line counts.
    EXPECT_EQ(finalReplyLines("226 " + big + "\r\n" + big).size(), 1u);
    EXPECT_EQ(parseSizeReply(std::string(100 * 1024, '0') + "42 " + big), 42u);
    expectInvalidResponse([] { parseSizeReply(std::string(100 * 1024, '9')); }, "100 KB of nines");
    EXPECT_EQ(parseFeatureReply("211-\r\n " + big + " arg\r\n211 "),
              std::set<std::string>{std::string(big.size(), 'X')});
    EXPECT_EQ(parseWorkingDirectoryReply("257 \"/" + big + "\" " + big), "/" + big);
    std::string quotes = "257 \"/";
    for (int i = 0; i < 50 * 1024; ++i) {
        quotes += "\"\"";
    }
    // The loop writes 51,200 doubled quotes, so the path is a slash and 51,200 quotes once a
    // single closing quote is added. Without it, the same text has no end to its path and must be
    // refused.
    EXPECT_EQ(parseWorkingDirectoryReply(quotes + "\""), "/" + std::string(50 * 1024, '"'));
    expectInvalidResponse([&] { parseWorkingDirectoryReply(quotes); }, "unclosed quotes");
    std::string manyLines;
    for (int i = 0; i < 20000; ++i) {
        manyLines += "257 \"/\"\r\n";
    }
    EXPECT_EQ(parseWorkingDirectoryReply(manyLines), "/");
}

} // namespace
} // namespace quillmere
