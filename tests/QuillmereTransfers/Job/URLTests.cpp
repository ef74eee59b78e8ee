/*
 * Checks the URL type that holds local paths and remote addresses as text: which text it accepts,
 * how file paths are escaped and recovered, how dot segments are removed, and how it is stored in
 * JSON. Several checks convert a value and then convert it back, so a change to one direction has
 * to be matched in the other.
 */
#include "QuillmereTransfers/Job/URL.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

TEST(URL, ParsesOnlyAbsoluteURLText) {
    // A scheme is required, may be in upper case and cannot start with a digit. Each percent sign
    // needs two hex digits after it, so both %2 and %zz are refused.
    const std::pair<std::string, bool> cases[] = {
        {"file:///Users/a/Downloads/", true},
        {"https://example.com/a?b#c", true},
        {"FILE:///x", true},
        {"file:///a%20b", true},
        {"", false},
        {"relative/path", false},
        {"/absolute/path", false},
        {"1file:///x", false},
        {"file:///a b", false},         // spaces must be escaped
        {"file:///caf\xC3\xA9", false}, // so must non-ASCII bytes
        {"file:///a%2", false},
        {"file:///a%zz", false},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(URL::parse(text).has_value(), valid) << text;
    }
}

TEST(URL, FileURLsEncodeAndDecodeLocalPaths) {
    // Holds the characters that need care: # and ? would start a fragment or a query if left as
    // they are, and a bare % would read as an escape. The accented letter is two bytes in UTF-8
    // and so becomes two escapes, %C3%A9.
    const std::string path = "/tmp/My Files/100% caf\xC3\xA9 #1?";
    const URL url = URL::fileURL(path);
    EXPECT_EQ(url.absoluteString(), "file:///tmp/My%20Files/100%25%20caf%C3%A9%20%231%3F");
    EXPECT_TRUE(url.isFileURL());
    EXPECT_EQ(url.path(), path);
    EXPECT_EQ(url.fileSystemPath(), path);
    EXPECT_EQ(url.lastPathComponent(), "100% caf\xC3\xA9 #1?");
    EXPECT_EQ(URL::parse(url.absoluteString()), url);

    const URL folder = URL::fileURL("/tmp/dir", true);
    EXPECT_EQ(folder.absoluteString(), "file:///tmp/dir/");
    EXPECT_TRUE(folder.hasDirectoryPath());
    // The trailing slash marks a folder in the URL text but is not part of the path.
    EXPECT_EQ(folder.path(), "/tmp/dir");
    EXPECT_EQ(folder.appendingPathComponent("a b.txt").absoluteString(), "file:///tmp/dir/a%20b.txt");
    EXPECT_EQ(URL::fileURL("/tmp/dir").appendingPathComponent("sub", true).absoluteString(),
              "file:///tmp/dir/sub/");
    // Removing the last part keeps the slash, so the result equals the folder URL itself.
    EXPECT_EQ(folder.appendingPathComponent("x").deletingLastPathComponent(), folder);
}

TEST(URL, FileSystemPathOnlyForUsableLocalFileURLs) {
    EXPECT_EQ(URL::parse("file://localhost/tmp/a")->fileSystemPath(), "/tmp/a");
    // The escape decodes to a zero byte, which would end a C path early and make it name /tmp/a
    // instead.
    EXPECT_EQ(URL::parse("file:///tmp/a%00b")->fileSystemPath(), std::nullopt);
    // A path on another host does not name a local file; localhost above counts as this machine.
    EXPECT_EQ(URL::parse("file://server/tmp/a")->fileSystemPath(), std::nullopt);
    EXPECT_EQ(URL::parse("https://example.com/tmp/a")->fileSystemPath(), std::nullopt);
    EXPECT_FALSE(URL::parse("https://example.com/tmp/a")->isFileURL());
}

TEST(URL, StandardizingRemovesDotSegments) {
    // For /a/./b/../c the single dot is dropped and the double dot takes b with it, leaving /a/c.
    // A final dot segment leaves a trailing slash, and one that would climb above the root is
    // dropped.
    const std::pair<std::string, std::string> cases[] = {
        {"file:///a/./b/../c", "file:///a/c"}, {"file:///a/b/.", "file:///a/b/"},
        {"file:///a/b/..", "file:///a/"},      {"file:///../a", "file:///a"},
        {"file:///a/b/", "file:///a/b/"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(URL::parse(text)->standardized().absoluteString(), expected) << text;
    }
    // Paths compare equal whether or not the folder is written with a trailing separator.
    EXPECT_EQ(URL::parse("file:///a/b/./")->standardized().path(), URL::parse("file:///a/b")->path());
}

TEST(URL, JSONFormIsTheAbsoluteString) {
    const URL url = URL::fileURL("/tmp/x y");
    EXPECT_EQ(json::encodeURL(url), Json("file:///tmp/x%20y"));
    EXPECT_EQ(json::decodeURL(Json("file:///tmp/x%20y")), url);
    EXPECT_THROW(json::decodeURL(Json("not a url")), JsonDecodingError);
    // A value of the wrong JSON type gives the same error type as text that is no URL.
    EXPECT_THROW(json::decodeURL(Json(3)), JsonDecodingError);
}

} // namespace
} // namespace quillmere
