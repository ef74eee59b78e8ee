/*
 * Checks hashing, Base64 and UUID handling against fixed vectors, round trips and malformed text.
 * Decoding and parsing report bad input with an empty optional and do not throw, which callers
 * must test before using the value.
 */
#include "QuillmereCore/Crypto.h"
#include "QuillmereCore/UUID.h"

#include <gtest/gtest.h>
#include <set>

namespace quillmere {
namespace {

TEST(Crypto, SHA256MatchesKnownVectors) {
    EXPECT_EQ(hexString(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hexString(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Feeding "a" and then "bc" must equal hashing "abc" at once, so the split into chunks does
    // not influence the digest.
    SHA256Hasher hasher;
    hasher.update("a", 1);
    hasher.update("bc", 2);
    EXPECT_EQ(hasher.finish(), sha256("abc"));
}

TEST(Crypto, Base64RoundTripsAndRejectsMalformedText) {
    // Lengths 0 to 5 cover the three padding forms: two signs, one sign and none.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(bytesOf(plain)), encoded);
        EXPECT_EQ(base64Decode(encoded), bytesOf(plain));
    }
    // Padding is mandatory and may stand only at the end; whitespace and foreign characters are
    // refused, not skipped.
    for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "Zm=v", " Zm9v"}) {
        EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
    }
    Bytes all(256);
    for (int i = 0; i < 256; ++i) {
        all[i] = static_cast<std::uint8_t>(i);
    }
    EXPECT_EQ(base64Decode(base64Encode(all)), all);
}

TEST(UUIDTest, RandomIdentifiersAreVersion4AndDistinct) {
    std::set<UUID> seen;
    for (int i = 0; i < 1000; ++i) {
        UUID id = UUID::random();
        // The version sits in the high four bits of byte 6, and the variant, binary 10, in the top
        // two bits of byte 8.
        EXPECT_EQ(id.bytes()[6] >> 4, 4);
        EXPECT_EQ(id.bytes()[8] >> 6, 2);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(UUIDTest, ParsesEitherCaseAndWritesUpperCase) {
    auto id = UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(UUID::parse(id->uuidString()), id);
    // Empty, without hyphens, one digit short, a non-hex digit, and a wrong separator.
    for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                            "E621E1F8-C36C-495A-93FC-0C247A3E6E5G", "E621E1F8+C36C-495A-93FC-0C247A3E6E5F"}) {
        EXPECT_EQ(UUID::parse(bad), std::nullopt) << bad;
    }
}

} // namespace
} // namespace quillmere
