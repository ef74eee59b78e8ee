/*
 * Checks how a download's file name is validated, numbered to avoid a clash and shortened to fit
 * 248 bytes, and how publication errors describe themselves. The name tests call static functions
 * of KeepBothPublisher on plain strings, so no file is touched. Numbered candidates are also fed
 * back through the validator or compared with the byte limit, which ties the two halves together:
 * a numbered name must still be acceptable. Limits count UTF-8 bytes, while cuts fall between
 * whole visible characters.
 */
#include "QuillmereCore/Unicode.h"
#include "QuillmereTransfers/Disk/KeepBothPublisher.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace quillmere {
namespace {

using Case = DestinationPublicationError::Case;

const std::string threeByteLetter = "\xE6\x97\xA5";              // one CJK letter
// Two code points of four bytes each, shown as one character. A cut between them would still be
// valid UTF-8, so this catches truncation that respects code points only.
const std::string thumbsUp = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"; // emoji with a skin-tone modifier

// Turns the throw into a comparable value, with nullopt meaning the name was accepted. An
// exception of another type is not caught and fails the calling test.
std::optional<Case> nameError(const std::string& name) {
    try {
        KeepBothPublisher::validateFileName(name);
        return std::nullopt;
    } catch (const DestinationPublicationError& error) {
        return error.errorCase();
    }
}

std::string repeated(const std::string& piece, std::size_t count) {
    std::string text;
    for (std::size_t index = 0; index < count; ++index) {
        text += piece;
    }
    return text;
}

TEST(KeepBothPublisher, NameCheckRefusesUnusableNamesInOrder) {
    // The length given with "a\0b" keeps the embedded NUL; without it the string would end after
    // "a" and be accepted. The 248 and 249 byte rows pin both sides of the limit.
    const std::pair<std::string, std::optional<Case>> cases[] = {
        {"", Case::invalidFileName},
        {".", Case::invalidFileName},
        {"..", Case::invalidFileName},
        {"a/b", Case::invalidFileName},
        {std::string("a\0b", 3), Case::invalidFileName},
        {"/" + std::string(300, 'x'), Case::invalidFileName}, // too long and a separator: the separator wins
        {std::string(248, 'x'), std::nullopt},
        {std::string(249, 'x'), Case::fileNameTooLong},
        {repeated(threeByteLetter, 100), Case::fileNameTooLong}, // 100 characters, 300 bytes
        {"...", std::nullopt},
        {".hidden", std::nullopt},
        {"report.pdf", std::nullopt},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(nameError(name), expected) << name.size() << " bytes: " << name;
    }
}

// Only the last dot starts an extension, and neither a leading nor a trailing dot counts as one.
// Numbers 0 and 1 both give the plain name, so numbering begins at 2.
TEST(KeepBothPublisher, CandidatesPutTheNumberBeforeTheExtension) {
    const struct {
        std::string name;
        std::uint64_t n;
        std::string expected;
    } cases[] = {
        {"report.pdf", 0, "report.pdf"},
        {"report.pdf", 1, "report.pdf"},
        {"report.pdf", 2, "report (2).pdf"},
        {"report.pdf", 10, "report (10).pdf"},
        {"archive.tar.gz", 2, "archive.tar (2).gz"},
        {"README", 2, "README (2)"},
        {".hidden", 2, ".hidden (2)"},
        {"name.", 3, "name. (3)"},
        {"report.pdf.partial", 2, "report.pdf (2).partial"},
        {"x", UINT64_MAX, "x (18446744073709551615)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KeepBothPublisher::candidateName(c.name, c.n), c.expected) << c.name << " " << c.n;
    }
}

TEST(KeepBothPublisher, CandidatesOfNamesAtTheLimitCutTheStemWholeCharactersOnly) {
    // "a", 81 three-byte letters and ".pdf": 248 bytes. " (2)" leaves the stem 240 bytes, so it loses
    // two whole letters (6 bytes), never a part of one.
    const std::string letters = "a" + repeated(threeByteLetter, 81);
    // Stops the test if the input is not exactly at the limit, since the expected cuts below
    // depend on it.
    ASSERT_EQ(letters.size() + 4, 248u);
    std::string candidate = KeepBothPublisher::candidateName(letters + ".pdf", 2);
    // 1 + 79 * 3 = 238 bytes of stem; an 80th letter would make 241. The result is 246 bytes, so a
    // candidate may end up below the limit.
    EXPECT_EQ(candidate, "a" + repeated(threeByteLetter, 79) + " (2).pdf");

    // A 248-byte name whose stem ends in an emoji with a modifier: the whole emoji goes.
    const std::string stem = std::string(236, 'a') + thumbsUp; // 244 bytes
    const std::string name = stem + ".pdf";
    ASSERT_EQ(name.size(), 248u);
    // The 240-byte stem budget would just hold 236 letters plus the first four emoji bytes, yet
    // the base emoji must go along with its modifier.
    candidate = KeepBothPublisher::candidateName(name, 2);
    EXPECT_EQ(candidate, std::string(236, 'a') + " (2).pdf");
    EXPECT_EQ(nameError(candidate), std::nullopt);

    // An extension too long for the budget is shortened first; the stem gets what is left.
    const std::string longExtension = "a." + std::string(246, 'e');
    candidate = KeepBothPublisher::candidateName(longExtension, 12);
    // The number takes 5 bytes, leaving 243 for the dot and 242 letters. Nothing remains for the
    // stem, so the candidate starts with the space.
    EXPECT_EQ(candidate, " (12)." + std::string(242, 'e'));
    EXPECT_EQ(candidate.size(), 248u);

    // The cast gives the list a single element type, which deduction needs where uint64_t is not
    // unsigned long long. The largest number makes a 23-byte suffix, the tightest budget here.
    for (std::uint64_t n : {2ull, 99ull, 123456789ull, static_cast<unsigned long long>(UINT64_MAX)}) {
        for (const std::string& each : {name, letters + ".pdf", std::string(248, 'z'), longExtension}) {
            const std::string variant = KeepBothPublisher::candidateName(each, n);
            EXPECT_LE(variant.size(), KeepBothPublisher::maximumFileNameBytes);
            EXPECT_TRUE(unicode::isValidUTF8(variant));
        }
    }
}

TEST(KeepBothPublisher, TruncatedNameKeepsWholeCharacters) {
    EXPECT_EQ(KeepBothPublisher::truncatedName("abc", 0), "");
    EXPECT_EQ(KeepBothPublisher::truncatedName("abc", -1), "");
    EXPECT_EQ(KeepBothPublisher::truncatedName("abc", 3), "abc");
    // The text is 11 bytes. Ten would fit "abc" and the base emoji, but the character is dropped
    // whole.
    EXPECT_EQ(KeepBothPublisher::truncatedName("abc" + thumbsUp, 10), "abc");
}

TEST(DestinationPublicationError, MessagesAndDiagnosticTexts) {
    const DestinationPublicationError denied = DestinationPublicationError::posix(13);
    EXPECT_EQ(
        std::string(denied.what()),
        "The finished download could not be moved into its folder: Permission denied. The partial download "
        "has been kept, so nothing is lost.");
    const std::pair<DestinationPublicationError, std::string> cases[] = {
        {denied, "DestinationPublicationError.posix(13)"},
        {DestinationPublicationError(Case::invalidFileName), "DestinationPublicationError.invalidFileName"},
        {DestinationPublicationError(Case::fileNameTooLong), "DestinationPublicationError.fileNameTooLong"},
        {DestinationPublicationError(Case::invalidLocation), "DestinationPublicationError.invalidLocation"},
        {DestinationPublicationError(Case::suffixExhausted), "DestinationPublicationError.suffixExhausted"},
        // The name stays out of the log line.
        {DestinationPublicationError::nameRefused("secret name", 1),
         "DestinationPublicationError.nameRefused(1)"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.diagnosticText(), text);
        EXPECT_FALSE(std::string(error.what()).empty());
    }
    // Equality must include the error number, not just the case.
    EXPECT_NE(DestinationPublicationError::posix(13), DestinationPublicationError::posix(28));
    EXPECT_NE(std::string(DestinationPublicationError(Case::invalidFileName).what()).find("on this computer"),
              std::string::npos);
}

} // namespace
} // namespace quillmere
