#include "QuillmereCore/Clock.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereFTPS/FTPListLineParser.h"
#include "QuillmereFTPS/FTPListing.h"

#include <cstdlib>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace quillmere {
namespace {

void expectFailure(RemoteError::Case expected, const std::function<void()>& parse, const std::string& input) {
    try {
        parse();
        ADD_FAILURE() << "no failure for: " << input;
    } catch (const RemoteError& error) {
        EXPECT_EQ(error.errorCase(), expected) << input << " failed with " << error.diagnosticText();
    }
}

std::vector<std::string> namesOf(const std::vector<RemoteEntry>& entries) {
    std::vector<std::string> names;
    for (const RemoteEntry& entry : entries) {
        names.push_back(entry.name);
    }
    return names;
}

TEST(FTPListingTests, BodyIsSplitIntoNonEmptyLines) {
    using Lines = std::vector<std::string>;
    EXPECT_EQ(listingLines(std::string_view("a\r\n\r\n b\n")), (Lines{"a", " b"}));
    EXPECT_EQ(listingLines(std::string_view("one\ntwo")), (Lines{"one", "two"}));
    // One CR is removed per line: a second one stays, and so does a CR inside the line.
    EXPECT_EQ(listingLines(std::string_view("x\r\r\ny\rz\r\n")), (Lines{"x\r", "y\rz"}));
    EXPECT_EQ(listingLines(std::string_view("   \n\r\n\n")), (Lines{"   "}));
    EXPECT_EQ(listingLines(std::string_view("\r")), Lines{});
    EXPECT_EQ(listingLines(std::string_view("")), Lines{});
    EXPECT_EQ(listingLines(Bytes{'c', 'a', 'f', 0xc3, 0xa9, '\n'}), (Lines{"caf\xc3\xa9"}));
}

TEST(FTPListingTests, BodiesThatAreNotTextAreUnsupported) {
    const std::vector<std::string> bodies{
        std::string("a\nb\0c\n", 6),
        std::string(1, '\0'),
        "caf\xe9\n",
        "\xff\xfe",
        "\xc3",
        "\xed\xa0\x80",
        "\xc0\xaf",
    };
    for (const std::string& body : bodies) {
        expectFailure(
            RemoteError::Case::ftpCommandUnsupported, [&] { listingLines(body); }, body);
    }
}

TEST(FTPListingTests, MachineListingKeepsServerOrderAndSkipsTheFolderAndParent) {
    const std::string body = "type=cdir;modify=20240101000000; /pub\r\n"
                             "type=pdir; ..\r\n"
                             "type=file;size=2; zeta\r\n"
                             "type=dir; alpha\r\n"
                             "type=file;size=1; Mid dle\r\n";
    const auto entries = parseMLSDListing(body, "/pub/").entries;
    EXPECT_EQ(namesOf(entries), (std::vector<std::string>{"zeta", "alpha", "Mid dle"}));
    EXPECT_EQ(entries[2].path, "/pub/Mid dle");
    EXPECT_EQ(entries[2].byteCount, 1u);
    EXPECT_TRUE(parseMLSDListing("type=cdir; /\r\n", "/").entries.empty());
}

// The two listing parsers as the rows of a table call them: the folder /pub/, on 2 January 2024 at 12:00 UTC.
class FTPListingRows : public ::testing::Test {
protected:
    using Parse = std::function<RemoteFolderListing(std::string_view)>;
    const ManualClock clock{Date::fromUnixSeconds(1704196800)};
    const Parse mlsd = [](std::string_view body) {
        return parseMLSDListing(body, "/pub/");
    };
    const Parse list = [this](std::string_view body) {
        return parseLISTListing(body, "/pub/", clock);
    };
};

// A name the listing cannot carry (bytes that are not UTF-8, a line break that cuts its line in two) costs
// that item alone: the rest of the folder lists, and the count says how many items were left out.
TEST_F(FTPListingRows, UnreadableItemsAreLeftOutAndCounted) {
    const std::string unix = "-rw-r--r-- 1 u g 1 Mar  1  2020 ";
    struct Case {
        const char* description;
        Parse parse;
        std::string body;
        std::vector<std::string> names;
        std::size_t unreadable;
    };
    const Case cases[] = {
        {"MLSD, byte FF", mlsd, "type=file; a\r\ntype=file; bad\xFFname\r\ntype=dir; b\r\n", {"a", "b"}, 1},
        {"MLSD, Latin-1 name", mlsd, "type=file; caf\xE9.txt\r\ntype=file; a\r\n", {"a"}, 1},
        {"MLSD, bad size", mlsd, "type=file; a\r\ntype=file;size=x; b\r\ntype=file; c\r\n", {"a", "c"}, 1},
        // A line that begins no entry carries on the name before it, so that entry names no item either.
        {"MLSD, line of spaces", mlsd, "type=file; a\r\n   \r\ntype=file; b\r\n", {"b"}, 1},
        {"MLSD, a line feed in a name",
         mlsd,
         "type=file; a\r\ntype=file; new\nline.txt\r\ntype=file; b\r\n",
         {"a", "b"},
         1},
        {"MLSD, two line feeds", mlsd, "type=file; one\ntwo\nthree\r\ntype=file; b\r\n", {"b"}, 1},
        {"MLSD, a name broken before bad bytes", mlsd, "type=file; x\n\xFF\r\ntype=file; b\r\n", {"b"}, 1},
        {"MLSD, a break after the folder's own line",
         mlsd,
         "type=cdir; /pub\nrest\r\ntype=file; b\r\n",
         {"b"},
         1},
        {"LIST, byte FF", list, unix + "a\r\n" + unix + "bad\xFFname\r\n" + unix + "b\r\n", {"a", "b"}, 1},
        {"LIST, a line feed in a name",
         list,
         unix + "a\n" + unix + "new\nline.txt\n" + unix + "b\n",
         {"a", "b"},
         1},
        {"LIST, a carriage return read as a line break",
         list,
         "total 3\r\n" + unix + "cr\nname.txt\r\n" + unix + "b\r\n",
         {"b"},
         1},
        {"LIST, garbage between entries", list, unix + "a\ngarbage\n" + unix + "b\n", {"b"}, 1},
        {"LIST, garbage first", list, "garbage\n" + unix + "a\n", {"a"}, 1},
        {"LIST, a DOS line with a lower-case pm", list, unix + "a\n03-15-24  09:05pm  1  b\n", {"a"}, 1},
        {"LIST, a block count that is no number", list, unix + "a\ntotal 4k\n", {"a"}, 1},
        // A name whose line break is followed by what reads as an entry line of its own: the machine
        // listing, which the session asks for first, leaves the cut entry out; a LIST line that begins an
        // entry is taken for one, so the listing names two items where the server has one.
        {"MLSD, a name broken before a LIST-like line",
         mlsd,
         "type=file;size=5; x\n-rw-r--r-- 1 u g 5 Jan 1 00:00 y\r\ntype=file; b\r\n",
         {"b"},
         1},
        {"LIST, a name broken before a line that begins an entry",
         list,
         unix + "x\n-rw-r--r-- 1 u g 5 Jan 1 00:00 y\n" + unix + "b\n",
         {"x", "y", "b"},
         0},
        {"LIST, an unreadable line beside an unreadable name",
         list,
         unix + "bad\xFF\n" + unix + "x\ny\n" + unix + "b\n",
         {"b"},
         2},
        // A folder whose every name is unreadable: its lines parse up to the name, so it is a folder of
        // items that cannot be named, not a listing in an unknown form.
        {"MLSD, the one name not UTF-8", mlsd, "type=file; caf\xE9\r\n", {}, 1},
        {"MLSD, the one name broken by a line feed", mlsd, "type=file; one\ntwo\r\n", {}, 1},
        {"MLSD, the folder's own line beside the one name not UTF-8",
         mlsd,
         "type=cdir; /pub\r\ntype=file;size=3;modify=20240102030405; \xFF\r\n",
         {},
         1},
        {"LIST, the one name Latin-1", list, "total 4\r\n" + unix + "caf\xE9.txt\r\n", {}, 1},
        {"LIST, the one name holding a carriage return", list, unix + "carriage\rreturn.txt\r\n", {}, 1},
        {"LIST, the one name broken by a line feed", list, "total 4\r\n" + unix + "new\nline.txt\r\n", {}, 1},
        {"LIST, the folder and its parent beside a name not UTF-8",
         list,
         "total 8\ndrwxr-xr-x 2 u g 1 Mar  1  2020 .\ndrwxr-xr-x 2 u g 1 Mar  1  2020 ..\n"
         "-rw-r--r-- 1 u g 1 Mar  1  2020 caf\xE9\n",
         {},
         1},
        {"LIST, a folder and a file, both Latin-1",
         list,
         "drwxr-xr-x 2 u g 4096 Jan 02 03:04 d\xE9j\xE0\r\n" + unix + "\xE9t\xE9\r\n",
         {},
         2},
        {"LIST, a DOS line whose one name is not UTF-8", list, "03-15-24  09:05PM  12  caf\xE9\r\n", {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        const RemoteFolderListing listed = c.parse(c.body);
        EXPECT_EQ(namesOf(listed.entries), c.names);
        EXPECT_EQ(listed.unreadableCount, c.unreadable);
    }
}

// Where no line of a listing parses as an entry, even leaving its name aside, and some line cannot be read,
// the server speaks a form this client does not know: the listing fails as a whole, with the first failing
// line's error, rather than read as an empty folder. Lines that name no item (a block count, the folder's own
// line, "." and "..") say nothing of the lines beside them, nor does a line that only begins as an entry. So
// does a body holding a NUL, which no name can hold.
TEST_F(FTPListingRows, AListingThatNamesNoItemButHasUnreadableLinesFails) {
    using Case = RemoteError::Case;
    struct Row {
        const char* description;
        Parse parse;
        std::string body;
        Case failure;
    };
    const Row rows[] = {
        {"MLSD, nothing readable", mlsd, "type=file;size=x; a\r\nno facts\r\n", Case::invalidResponse},
        {"MLSD, a bad size beside a name not UTF-8", mlsd, "type=file;size=1x; caf\xE9\r\n",
         Case::ftpCommandUnsupported},
        {"MLSD, the folder's own line beside lines without facts", mlsd,
         "type=cdir; /pub\r\ntype=pdir; ..\r\nno facts\r\n", Case::invalidResponse},
        {"MLSD, a line broken before its name", mlsd, "type=file;\none two\r\n", Case::invalidResponse},
        {"LIST in an unknown form", list, "Directory of /pub\nreport.txt  12  2024-01-02\n",
         Case::ftpCommandUnsupported},
        {"LIST, a block count beside dates in another form", list,
         "total 8\n-rw-r--r-- 1 u g 5 2024-01-02 03:04 a.txt\ndrwxr-xr-x 2 u g 4096 2024-01-02 03:04 docs\n",
         Case::ftpCommandUnsupported},
        {"LIST, permissions followed by what no listing writes", list,
         "drwxr-xr-x 2 u g 1 Mar  1  2020 .\n-rw-r--r-- caf\xE9 2024-01-02\n-rw-r--r-- 1 u g x Mar 1 2020 "
         "a\n",
         Case::ftpCommandUnsupported},
        {"LIST, a DOS date with a lower-case pm beside a name not UTF-8", list,
         "03-15-24  09:05pm  12  caf\xE9\r\n", Case::ftpCommandUnsupported},
        {"NUL in body", mlsd, std::string("type=file; a\r\n\0", 16), Case::ftpCommandUnsupported},
    };
    for (const Row& row : rows) {
        expectFailure(
            row.failure, [&] { row.parse(row.body); }, row.description);
    }
    EXPECT_EQ(list("total 0\r\n").unreadableCount, 0u) << "an empty folder";
    EXPECT_TRUE(mlsd("type=cdir; /pub\r\n").entries.empty()) << "an empty folder";
    EXPECT_TRUE(mlsd("").entries.empty());
}

TEST(FTPListingTests, RepeatedPathsFailTheListing) {
    expectFailure(
        RemoteError::Case::invalidResponse, [] { parseMLSDListing("type=file; a\r\ntype=dir; a\r\n", "/"); },
        "same name twice");
    expectFailure(
        RemoteError::Case::invalidResponse,
        [] {
            parseMLSDListing("type=file; caf\xc3\xa9\r\ntype=file; cafe\xcc\x81\r\ntype=dir; caf\xc3\xa9\r\n",
                             "/");
        },
        "composed é twice beside a decomposed one");
    const ManualClock clock;
    expectFailure(
        RemoteError::Case::invalidResponse,
        [&] {
            parseLISTListing("total 2\n-rw-r--r-- 1 u g 1 Mar  1  2020 a\n03-01-20  10:00AM  1  a\n", "/",
                             clock);
        },
        "LIST name twice");
    // Letter case and trailing spaces make different names.
    EXPECT_EQ(parseMLSDListing("type=file; a\r\ntype=file; A\r\ntype=file; a \r\n", "/").entries.size(), 3u);
}

TEST(FTPListingTests, NamesThatDifferOnlyInNormalisationAreTwoItems) {
    // A server stores names as bytes: "é" composed in one name and decomposed in another are two files, and
    // each keeps its own bytes and size.
    const std::string composed = "caf\xc3\xa9.txt";
    const std::string decomposed = "cafe\xcc\x81.txt";
    const ManualClock clock(Date::fromUnixSeconds(1704196800));
    const std::vector<std::pair<std::string, std::function<RemoteFolderListing()>>> listings{
        {"MLSD",
         [&] {
             return parseMLSDListing("type=file;size=9; " + composed + "\r\ntype=file;size=25; " +
                                         decomposed + "\r\n",
                                     "/srv/normalization");
         }},
        {"LIST",
         [&] {
             return parseLISTListing("total 8\r\n-rw-r--r-- 1 u g 9 Mar  1  2020 " + composed +
                                         "\r\n-rw-r--r-- 1 u g 25 Mar  1  2020 " + decomposed + "\r\n",
                                     "/srv/normalization", clock);
         }},
    };
    for (const auto& [format, parse] : listings) {
        const auto entries = parse().entries;
        ASSERT_EQ(namesOf(entries), (std::vector<std::string>{composed, decomposed})) << format;
        EXPECT_EQ(entries[0].path, "/srv/normalization/" + composed) << format;
        EXPECT_EQ(entries[1].path, "/srv/normalization/" + decomposed) << format;
        EXPECT_EQ(entries[0].byteCount, 9u) << format;
        EXPECT_EQ(entries[1].byteCount, 25u) << format;
    }
}

TEST(FTPListingTests, ListLinesTakeTheirYearFromTheClock) {
    const char* previous = std::getenv("TZ");
    const std::string saved = previous ? previous : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    ManualClock clock(Date::fromUnixSeconds(1704196800)); // 2024-01-02 12:00 UTC
    const std::string body = "total 8\r\n"
                             "drwxr-xr-x    2 0        0            4096 Dec 31 23:59 old\r\n"
                             "-rw-r--r--    1 0        0               5 Jan 02 08:00 new\r\n"
                             "drwxr-xr-x    2 0        0            4096 Jan 01 10:00 .\r\n";
    const auto entries = parseLISTListing(body, "/srv", clock).entries;
    if (previous) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    ASSERT_EQ(namesOf(entries), (std::vector<std::string>{"old", "new"}));
    EXPECT_EQ(entries[0].modificationDate, Date::fromUnixSeconds(1704067140)); // 2023-12-31 23:59
    EXPECT_EQ(entries[1].modificationDate, Date::fromUnixSeconds(1704182400)); // 2024-01-02 08:00
    EXPECT_EQ(entries[1].path, "/srv/new");
    EXPECT_TRUE(entries[1].dateIsApproximate);
}

TEST(FTPListingTests, ListingDatesAgreeWithLineByLineDatesAcrossClockChanges) {
    // One calendar serves a whole listing and remembers each day; days with a clock change must still give
    // every minute its own offset, and the same answer as a line read alone. Central European time changes on
    // 31 March and 27 October 2024.
    const char* previous = std::getenv("TZ");
    const std::string saved = previous ? previous : "";
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    const ManualClock clock(Date::fromUnixSeconds(1735732800)); // 2025-01-01 12:00 UTC
    std::string body;
    const std::vector<std::string> dates{
        "Mar 30 23:59", "Mar 31 00:00", "Mar 31 01:30", "Mar 31 02:30", "Mar 31 03:30", "Mar 31 23:59",
        "Oct 27 00:30", "Oct 27 01:30", "Oct 27 02:30", "Oct 27 03:30", "Oct 28 00:00", "Oct 28 12:34",
        "Mar 31  2024", "Oct 27  2024", "Jun 15 10:00", "Jun 15 11:00", "Dec 25 18:00",
    };
    for (std::size_t i = 0; i < dates.size(); ++i) {
        body += "-rw-r--r-- 1 u g 1 " + dates[i] + " f" + std::to_string(i) + "\r\n";
    }
    const auto entries = parseLISTListing(body, "/", clock).entries;
    std::vector<std::optional<Date>> lineByLine;
    for (const std::string& line : listingLines(body)) {
        lineByLine.push_back(parseListLine(line, "/", clock.now())->modificationDate);
    }
    if (previous) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    ASSERT_EQ(entries.size(), dates.size());
    for (std::size_t i = 0; i < dates.size(); ++i) {
        EXPECT_EQ(entries[i].modificationDate, lineByLine[i]) << dates[i];
    }
    const auto atUnix = [](double seconds) {
        return std::optional<Date>(Date::fromUnixSeconds(seconds));
    };
    EXPECT_EQ(entries[2].modificationDate, atUnix(1711845000)); // 2024-03-31 01:30 CET = 00:30 UTC
    EXPECT_EQ(entries[4].modificationDate, atUnix(1711848600)); // 03:30 CEST = 01:30 UTC
    EXPECT_EQ(entries[7].modificationDate,
              atUnix(1729985400)); // 2024-10-27 01:30 CEST = 23:30 UTC the day before
    EXPECT_EQ(entries[9].modificationDate, atUnix(1729996200));  // 03:30 CET = 02:30 UTC
    EXPECT_EQ(entries[11].modificationDate, atUnix(1730115240)); // 2024-10-28 12:34 CET = 11:34 UTC
}

TEST(FTPListingTests, LongRunsOfCombiningMarksStayCheap) {
    // Marks of two classes, alternating against canonical order, cost a quadratic-time normaliser minutes at
    // this size; the listing must not.
    std::string name = "a";
    for (int i = 0; i < 250000; ++i) {
        name += "\xcc\x81\xcc\x96";
    }
    const auto entries = parseMLSDListing("type=file; " + name + "\r\ntype=file; b\r\n", "/").entries;
    EXPECT_EQ(entries.size(), 2u);
}

} // namespace
} // namespace quillmere
