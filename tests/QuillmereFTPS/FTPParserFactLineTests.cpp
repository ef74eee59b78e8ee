/*
 * Checks the parsing of machine-readable FTP listings: single fact lines, their timestamps and
 * whole MLST replies. A good line is compared with a complete expected entry, a line for the
 * folder itself or its parent must give nullopt, and a malformed one must throw invalidResponse.
 * These three outcomes are kept apart throughout, since a skipped line and a broken reply mean
 * different things to a caller. The helpers build expected dates without using the parser under
 * test.
 */
#include "QuillmereCore/RemoteError.h"
#include "QuillmereFTPS/FTPFactLineParser.h"

#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace quillmere {
namespace {

// timegm reads the fields as UTC whatever the machine's zone is. Years count from 1900 and months
// from 0, so March 2024 is stored as 124 and 2. The fraction is added afterwards because tm holds
// whole seconds only.
Date utc(int year, int month, int day, int hour, int minute, int second, double fraction = 0) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return Date::fromUnixSeconds(static_cast<double>(timegm(&fields))).addingSeconds(fraction);
}

// The final false marks the date as not approximate: a fact line gives a full timestamp, unlike
// the dates of a plain LIST line.
RemoteEntry entry(std::string name, std::string path, RemoteEntryKind kind,
                  std::optional<std::uint64_t> byteCount = std::nullopt,
                  std::optional<Date> date = std::nullopt) {
    return RemoteEntry{std::move(name), std::move(path), kind, byteCount, date, false};
}

// Only RemoteError is caught; an exception of another type leaves the helper and fails the test.
// The input is part of each message because the callers run through tables.
void expectFailure(RemoteError::Case expected, const std::function<void()>& parse, const std::string& input) {
    try {
        parse();
        ADD_FAILURE() << "no failure for: " << input;
    } catch (const RemoteError& error) {
        EXPECT_EQ(error.errorCase(), expected) << input << " failed with " << error.diagnosticText();
    }
}

TEST(FTPFactLineTests, MachineListingLinesBecomeEntries) {
    struct Case {
        std::string folder;
        std::string line;
        RemoteEntry expected;
    };
    const Date march15 = utc(2024, 3, 15, 9, 30, 0);
    // Fact names and type values match in any letter case, and a folder of "/" is joined without a
    // second slash. In the row with size=1 and SIZE=2 the result is 2; size=007 is read as 7. The
    // size 18446744073709551615 is the largest a 64-bit unsigned value holds, so it must still be
    // accepted.
    const std::vector<Case> cases{
        {"/pub", "type=file;size=1024;modify=20240315093000;UNIX.mode=0644; report final.pdf",
         entry("report final.pdf", "/pub/report final.pdf", RemoteEntryKind::file, 1024, march15)},
        {"/", "Type=DIR;Modify=20240315093000.25; photos",
         entry("photos", "/photos", RemoteEntryKind::directory, std::nullopt,
               utc(2024, 3, 15, 9, 30, 0, 0.25))},
        {"/", "type=OS.unix=slink:/etc/hosts; hosts",
         entry("hosts", "/hosts", RemoteEntryKind::symbolicLink)},
        {"/", "type=OS.unix=symlink; l", entry("l", "/l", RemoteEntryKind::symbolicLink)},
        {"/", "type=OS.unix=blk; sda", entry("sda", "/sda", RemoteEntryKind::other)},
        {"/", "type=FILE; upper", entry("upper", "/upper", RemoteEntryKind::file)},
        // The name is everything after the first space, unchanged.
        {"/a", "type=file; a;b=c", entry("a;b=c", "/a/a;b=c", RemoteEntryKind::file)},
        {"/a", "type=file;  two", entry(" two", "/a/ two", RemoteEntryKind::file)},
        {"/a", "type=file; trailing ", entry("trailing ", "/a/trailing ", RemoteEntryKind::file)},
        {"/a", "type=file; caf\xc3\xa9 \xe2\x82\xac",
         entry("caf\xc3\xa9 \xe2\x82\xac", "/a/caf\xc3\xa9 \xe2\x82\xac", RemoteEntryKind::file)},
        // Empty pieces are harmless, a later fact replaces an earlier one, only "size" is read for the size,
        // a fact value may itself hold "=", and unknown facts are ignored.
        {"/a", ";;size=1;type=file;;SIZE=2;perm=r=w;unique=x; n",
         entry("n", "/a/n", RemoteEntryKind::file, 2)},
        {"/a", "type=file;sizd=3; n", entry("n", "/a/n", RemoteEntryKind::file)},
        {"/a", "type=file;size=+5;size=007; n", entry("n", "/a/n", RemoteEntryKind::file, 7)},
        {"/a", "type=file;size=18446744073709551615; n",
         entry("n", "/a/n", RemoteEntryKind::file, 18446744073709551615u)},
        // vsftpd-style and pure-ftpd-style fact sets.
        {"/srv/ftp",
         "type=file;size=12;modify=20240102030405;UNIX.mode=0644;UNIX.uid=1000;UNIX.gid=1000;unique=803g4e; "
         "a.txt",
         entry("a.txt", "/srv/ftp/a.txt", RemoteEntryKind::file, 12, utc(2024, 1, 2, 3, 4, 5))},
        {"/", "type=dir;modify=20231231235959;UNIX.mode=0755;UNIX.owner=ftp;UNIX.group=ftp; incoming",
         entry("incoming", "/incoming", RemoteEntryKind::directory, std::nullopt,
               utc(2023, 12, 31, 23, 59, 59))},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseFactLine(c.line, c.folder), c.expected) << c.line;
    }
}

TEST(FTPFactLineTests, TheFolderItselfAndItsParentGiveNoEntry) {
    // The type is judged before the size, so a bad size on such a line does not fail it.
    for (const std::string line : {"type=cdir; /pub", "type=pdir; ..", "type=file; .", "type=dir; ..",
                                   "type=cdir;size=abc; x", "type=PDIR;modify=bad; x"}) {
        // Either the type or the name is enough: cdir and pdir are skipped whatever they are
        // called, and "." and ".." are skipped even when the type is file or dir.
        EXPECT_EQ(parseFactLine(line, "/pub"), std::nullopt) << line;
    }
}

TEST(FTPFactLineTests, MalformedLinesFailWithInvalidResponse) {
    // The size ending in 616 is one above the 64-bit maximum and must fail instead of wrapping to
    // 0. In "size= 1" the first space ends the facts, which leaves the size empty. The last row
    // gives its length, 14, because a string built from the bare literal would stop at the NUL and
    // become the valid line "type=file; a".
    const std::vector<std::string> lines{
        "size=1;modify=20240315093000; no-type",
        "type=file;perm; a.txt",
        "type=file;size=12x; a.txt",
        "type=file;size=18446744073709551616; a.txt",
        "type=file;size=; a.txt",
        "type=file;size=-1; a.txt",
        "type=file;size= 1; a.txt",
        "type=file;size=5;",
        "",
        " name-without-facts",
        ";;; name",
        "type=file;modify=2024031509300; a",
        "type=file;modify=20240315093000.; a",
        "type=file;modify=20240230120000; a",
        "type=file; a/b",
        "type=file; ",
        std::string("type=file; a\0b", 14),
    };
    for (const std::string& line : lines) {
        expectFailure(
            RemoteError::Case::invalidResponse, [&] { parseFactLine(line, "/pub"); }, line);
    }
}

TEST(FTPFactLineTests, RequestedPathNamesTheEntry) {
    // With a third argument the entry takes its path from the request and its name from the last
    // component of that path, so "/pub/docs/" gives the name "docs" and keeps its trailing slash
    // in the path. The root has no component and is named "/".
    EXPECT_EQ(parseFactLine("type=file;size=3; /pub/a.txt", "/pub", "/pub/a.txt"),
              entry("a.txt", "/pub/a.txt", RemoteEntryKind::file, 3));
    EXPECT_EQ(parseFactLine("type=dir; /", "/", "/"), entry("/", "/", RemoteEntryKind::directory));
    // The path asked for wins over whatever name the server wrote, even one that could not be a child name.
    EXPECT_EQ(parseFactLine("type=dir; pub/docs/", "/pub", "/pub/docs/"),
              entry("docs", "/pub/docs/", RemoteEntryKind::directory));
    // The fact line is well formed in both of these calls, so the failure can only come from the
    // requested path.
    expectFailure(
        RemoteError::Case::invalidResponse, [] { parseFactLine("type=file; x", "/", ""); },
        "empty requested path");
    expectFailure(
        RemoteError::Case::invalidResponse, [] { parseFactLine("type=file; x", "/", "/a\r\nb"); },
        "requested path with a line break");
}

TEST(FTPFactLineTests, Timestamps) {
    struct Case {
        std::string value;
        Date expected;
    };
    // Date counts from the start of 2001, which is why 20010101000000 equals Date{0} while the
    // Unix epoch has its own row. The last two rows are the first second of year 1 and the last
    // second of year 9999, the ends of the range that four year digits can write.
    const std::vector<Case> valid{
        {"19700101000000", Date::fromUnixSeconds(0)},
        {"20010101000000", Date{0}},
        {"20240229235959", utc(2024, 2, 29, 23, 59, 59)},
        {"20000229120000", utc(2000, 2, 29, 12, 0, 0)},
        {"20240315093000.5", utc(2024, 3, 15, 9, 30, 0, 0.5)},
        {"20240315093000.000", utc(2024, 3, 15, 9, 30, 0)},
        {"00010101000000", Date::fromUnixSeconds(-62135596800.0)},
        {"99991231235959", Date::fromUnixSeconds(253402300799.0)},
    };
    for (const Case& c : valid) {
        EXPECT_EQ(parseFactTimestamp(c.value), c.expected) << c.value;
    }
    // A fraction of any length is read as the number it is.
    const Date longFraction = parseFactTimestamp("20240315093000." + std::string(100000, '9'));
    // A hundred thousand nines after the point are closer to 1 than a double can tell apart, so
    // 09:30:00 plus that fraction is exactly 09:30:01.
    EXPECT_EQ(longFraction, utc(2024, 3, 15, 9, 30, 1));

    // Each value breaks one rule: the digit count, the form of the fraction, or the range of a
    // field. Second 60 is refused, and so is year 0. 29 February fails in 2023 and also in 1900,
    // because a century year is a leap year only when 400 divides it. The last row has non-ASCII
    // bytes where the year belongs.
    for (const std::string value : {"",
                                    "2024031509300",
                                    "202403150930000",
                                    "20240315093000.",
                                    "20240315093000.5x",
                                    "20240315093000.-5",
                                    "20240315093000..5",
                                    "2024031509300a",
                                    "+2024031509300",
                                    " 20240315093000",
                                    "20241301000000",
                                    "20240001000000",
                                    "20240100000000",
                                    "20240315240000",
                                    "20240315236000",
                                    "20240315235960",
                                    "20230229000000",
                                    "19000229000000",
                                    "20240431000000",
                                    "00000101000000",
                                    "\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x94"
                                    "0315093000"}) {
        expectFailure(
            RemoteError::Case::invalidResponse, [&] { parseFactTimestamp(value); }, value);
    }
}

TEST(FTPFactLineTests, MLSTReplyGivesTheFactLineOfTheRequestedPath) {
    const std::string reply = "250-Start of list for /pub/a.txt\r\n"
                              " not a fact line\r\n"
                              " Type=file;Size=3;Modify=20240102030405; /pub/a.txt\r\n"
                              " type=dir; /pub\r\n"
                              "250 End of list\r\n";
    // The line before the wanted one has a leading space but no usable facts and is passed over,
    // and the directory line after it does not replace the result.
    EXPECT_EQ(parseMLSTReply(reply, "/pub/a.txt"),
              entry("a.txt", "/pub/a.txt", RemoteEntryKind::file, 3, utc(2024, 1, 2, 3, 4, 5)));
    // The closing line has no line break here, so the reply need not end with one.
    EXPECT_EQ(parseMLSTReply("250-x\r\n type=dir;modify=20240102030405; /\r\n250 y", "/"),
              entry("/", "/", RemoteEntryKind::directory, std::nullopt, utc(2024, 1, 2, 3, 4, 5)));

    // In order: no line between the first and the last, a fact line without its leading space, a
    // line that parses but gives no entry, and a size that is not a number. A caller asked about
    // one path, so "no entry" is a failure here, although parseFactLine alone returns nullopt for
    // it.
    for (const std::string bad :
         {"250-x\r\n250 End", "250-x\r\ntype=file; a\r\n250 End", "250-x\r\n type=cdir; /pub\r\n250 End",
          "250-x\r\n type=file;size=x; a\r\n250 y"}) {
        expectFailure(
            RemoteError::Case::invalidResponse, [&] { parseMLSTReply(bad, "/pub"); }, bad);
    }
}

TEST(FTPFactLineTests, HugeLinesAreHandled) {
    const std::string longName(100 * 1024, 'n');
    const auto named = parseFactLine("type=file; " + longName, "/");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->name, longName);

    // Twenty thousand unknown facts make 80,000 bytes that must be passed over before the type is
    // found, or found missing.
    std::string manyFacts;
    for (int i = 0; i < 20000; ++i) {
        manyFacts += "x=1;";
    }
    EXPECT_EQ(parseFactLine(manyFacts + "type=dir; d", "/")->kind, RemoteEntryKind::directory);
    expectFailure(
        RemoteError::Case::invalidResponse, [&] { parseFactLine(manyFacts + " d", "/"); }, "no type fact");
    expectFailure(
        RemoteError::Case::invalidResponse, [&] { parseFactLine(std::string(100 * 1024, 'x'), "/"); },
        "no space");
    // A size with 102,400 digits has to be refused as too large, not wrapped into some smaller
    // number.
    expectFailure(
        RemoteError::Case::invalidResponse,
        [&] { parseFactLine("type=file;size=" + std::string(100 * 1024, '9') + "; a", "/"); }, "huge size");
}

} // namespace
} // namespace quillmere
