/*
 * Checks the reading and writing of SFTP packets on plain byte buffers, without a connection.
 * PacketWriter appends big-endian fields to a buffer it is given, and PacketReader takes them off
 * again in the same order. The tests cover the exact bytes of a framed packet, file attributes
 * with optional fields, and reads that run out of bytes.
 */
#include "QuillmereSFTP/SFTPPacket.h"

#include <gtest/gtest.h>

namespace quillmere::sftp {
namespace {

// Writes bare words without begin and finish, so the buffer has no length or type in front and a
// reader starts directly at the first word.
Bytes body(std::initializer_list<std::uint32_t> words) {
    Bytes bytes;
    PacketWriter writer(bytes);
    for (auto word : words) {
        writer.uint32(word);
    }
    return bytes;
}

TEST(SFTPPacket, WriterFramesAPacketWithItsLength) {
    Bytes bytes;
    PacketWriter writer(bytes);
    writer.begin(PacketType::read);
    writer.uint32(7);
    writer.string(std::string_view("h1"));
    writer.uint64(0x0102030405060708);
    writer.uint32(65536);
    writer.finish();
    // The length counts what follows it: 1 for the type, 4 for the identifier, 4 + 2 for the
    // string, 8 for the offset and 4 for the count, 23 in all.
    const Bytes expected{0,   0, 0, 23, 5, 0, 0, 0, 7, 0, 0, 0, 2, 'h',
                         '1', 1, 2, 3,  4, 5, 6, 7, 8, 0, 1, 0, 0};
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(peekPacketLength(bytes), 23u);
    // Three bytes cannot hold the four-byte length, so there is no answer yet rather than a wrong
    // one.
    EXPECT_EQ(peekPacketLength(std::span(bytes).first(3)), std::nullopt);
}

TEST(SFTPPacket, AttributesKeepOnlyWhatWasSentAndSkipExtensions) {
    Bytes bytes;
    PacketWriter writer(bytes);
    writer.uint32(attributeSize | attributeUIDGID | attributePermissions | attributeAccessModificationTime |
                  attributeExtended);
    // Larger than 32 bits can hold, so a size cut to one word would show.
    writer.uint64(5000000000);
    writer.uint32(1000);
    writer.uint32(1000);
    writer.uint32(0100644);
    writer.uint32(1600000000);
    writer.uint32(1700000000);
    writer.uint32(1);
    writer.string(std::string_view("name@example"));
    writer.string(std::string_view("value"));
    writer.uint32(0xCAFE); // what follows the attributes

    PacketReader reader(bytes);
    const auto attributes = reader.attributes();
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->size, 5000000000u);
    EXPECT_EQ(attributes->permissions, 0100644u);
    EXPECT_EQ(attributes->accessTime, 1600000000u);
    EXPECT_EQ(attributes->modificationTime, 1700000000u);
    EXPECT_EQ(reader.uint32(), 0xCAFEu);
    EXPECT_TRUE(reader.atEnd());

    // With no flags set, nothing follows the flag word and the attributes are all unset.
    const Bytes empty = body({0});
    PacketReader none(empty);
    EXPECT_EQ(none.attributes(), Attributes{});
}

TEST(SFTPPacket, ShortOrInconsistentFieldsFailInsteadOfReadingPastThePacket) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // In the first row a size needs eight bytes but four are there. In the third, a count of
    // 0xFFFFFFFF has one word behind it, so the reader has to give up rather than loop or reserve
    // for that count. In the last, the 0 is read as a plain word and 100 then claims a string with
    // no bytes left.
    const std::vector<Case> cases{
        {"size flag without a size", body({attributeSize, 1})},
        {"times cut short", body({attributeAccessModificationTime, 1600000000})},
        {"extension count the packet cannot hold", body({attributeExtended, 0xFFFFFFFF, 0})},
        {"string longer than the packet", body({0, 100})},
    };
    for (const auto& [name, bytes] : cases) {
        PacketReader reader(bytes);
        const bool attributesFirst = std::string_view(name) != "string longer than the packet";
        if (attributesFirst) {
            EXPECT_FALSE(reader.attributes()) << name;
        } else {
            EXPECT_TRUE(reader.uint32()) << name;
            EXPECT_FALSE(reader.string()) << name;
        }
        // Once failed, every later read fails too.
        EXPECT_FALSE(reader.byte()) << name;
    }
}

TEST(SFTPPacket, StatusNamesAreTheProtocolsOwn) {
    EXPECT_EQ(statusName(2), "SSH_FX_NO_SUCH_FILE");
    EXPECT_EQ(statusName(8), "SSH_FX_OP_UNSUPPORTED");
    // A number without a name still gives readable text, made from the number itself.
    EXPECT_EQ(statusName(31), "SSH_FX_31");
}

} // namespace
} // namespace quillmere::sftp
