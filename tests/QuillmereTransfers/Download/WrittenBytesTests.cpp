#include "QuillmereTransfers/Disk/DurableDigest.h"
#include "QuillmereTransfers/Disk/ItemSeal.h"
#include "QuillmereTransfers/Download/WrittenBytes.h"
#include "support/TemporaryDirectory.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using quillmere::testing::TemporaryDirectory;

constexpr std::uint64_t block = DurableDigest::blockLength;
constexpr std::uint64_t sampleLength = ItemSeal::sampleLength;

Bytes patterned(std::uint64_t length) {
    Bytes bytes(static_cast<std::size_t>(length));
    std::uint32_t state = 2'463'534'242;
    for (std::uint8_t& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<std::uint8_t>(state);
    }
    return bytes;
}

// Hands `bytes` from `from` to `to` over in pieces of `piece` bytes, as a copy writes them.
void appendPieces(WrittenBytes& written, const Bytes& bytes, std::uint64_t from, std::uint64_t to,
                  std::uint64_t piece) {
    for (std::uint64_t at = from; at < to; at += piece) {
        const std::uint64_t end = std::min(to, at + piece);
        written.append(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                             bytes.begin() + static_cast<std::ptrdiff_t>(end)));
    }
}

class WrittenBytesTests : public ::testing::Test {
protected:
    TemporaryDirectory directory;

    // A file holding `bytes`, open for reading.
    int fileWith(const Bytes& bytes) {
        const fs::path path = directory.path() / ("file" + std::to_string(files_++));
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        open_.push_back(fd);
        return fd;
    }
    void TearDown() override {
        for (const int fd : open_) {
            ::close(fd);
        }
    }

private:
    int files_ = 0;
    std::vector<int> open_;
};

// What a checkpoint records proves every byte below the durable length of a file that holds them, and a
// change of 4 KiB anywhere below it, in a whole block or past the last one, fails it; a sample-sized file
// records nothing but its sample, which covers it all. Lengths around the block and sample boundaries, with
// pieces that do not divide them.
TEST_F(WrittenBytesTests, TheRecordOfAFileProvesEveryByteBelowItsLength) {
    const std::uint64_t lengths[] = {1,
                                     sampleLength,
                                     sampleLength + 1,
                                     block,
                                     block + sampleLength,
                                     block + sampleLength + 1,
                                     2 * block + 100'000,
                                     3 * block - 1};
    const Bytes bytes = patterned(3 * block);
    for (const std::uint64_t length : lengths) {
        SCOPED_TRACE("length " + std::to_string(length));
        WrittenBytes written;
        appendPieces(written, bytes, 0, length, 65'536 - 7);
        const WrittenBytes::Proof proof = written.proofThrough(length);
        const Bytes kept(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
        const int file = fileWith(kept);
        EXPECT_EQ(proof.sample, ItemSeal::sampleBelow(file, length));
        EXPECT_EQ(proof.digest.blocks.has_value(), length >= block);
        EXPECT_EQ(proof.digest.rest.has_value(), length % block > sampleLength);
        EXPECT_TRUE(DurableDigest::isShownBy(file, length, proof.digest));

        for (const std::uint64_t at :
             {std::uint64_t{0}, length / 2, length - std::min<std::uint64_t>(length, 4096)}) {
            Bytes changed = kept;
            const std::uint64_t end = std::min<std::uint64_t>(length, at + 4096);
            std::fill(changed.begin() + static_cast<std::ptrdiff_t>(at),
                      changed.begin() + static_cast<std::ptrdiff_t>(end), std::uint8_t{'E'});
            const int edited = fileWith(changed);
            EXPECT_FALSE(DurableDigest::isShownBy(edited, length, proof.digest) &&
                         ItemSeal::sampleBelow(edited, length) == proof.sample)
                << "4 KiB changed at " << at;
        }
    }
}

// A copy that goes on from a whole block continues the chain its checkpoint recorded, and ends with the
// record one copy of the whole file makes; one that goes on from elsewhere, or from a record without a chain
// (an older manifest), records the sample alone. Checkpoints taken while later pieces arrive, inside a
// piece, cover exactly their length.
TEST_F(WrittenBytesTests, ACopyGoesOnFromTheChainItsCheckpointRecorded) {
    const std::uint64_t length = 3 * block + 200'000;
    const Bytes bytes = patterned(length);
    WrittenBytes whole;
    appendPieces(whole, bytes, 0, length, 65'536);
    const WrittenBytes::Proof once = whole.proofThrough(length);

    WrittenBytes first;
    appendPieces(first, bytes, 0, 2 * block + 65'536, 65'536);
    const std::uint64_t checkpoints[] = {block / 3, block, 2 * block};
    WrittenBytes::Proof atResume;
    for (const std::uint64_t at : checkpoints) {
        atResume = first.proofThrough(at);
        EXPECT_EQ(atResume.sample,
                  ItemSeal::sampleBelow(fileWith(Bytes(bytes.begin(), bytes.begin() + at)), at));
    }
    const auto below = [&](std::uint64_t start) {
        return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(start - sampleLength),
                     bytes.begin() + static_cast<std::ptrdiff_t>(start));
    };
    WrittenBytes resumed(2 * block, atResume.digest, below(2 * block));
    appendPieces(resumed, bytes, 2 * block, length, 100'000);
    const WrittenBytes::Proof after = resumed.proofThrough(length);
    EXPECT_EQ(after.sample, once.sample);
    EXPECT_EQ(after.digest, once.digest);

    for (const auto& [start, recorded] :
         {std::pair(2 * block, DurableDigest{}), std::pair(2 * block + 1, atResume.digest)}) {
        WrittenBytes unchained(start, recorded, below(start));
        appendPieces(unchained, bytes, start, length, 65'536);
        const WrittenBytes::Proof proof = unchained.proofThrough(length);
        EXPECT_EQ(proof.sample, once.sample);
        EXPECT_EQ(proof.digest, DurableDigest{}) << "nothing recorded of bytes it never saw";
    }

    // A copy that finds every byte durable already adds nothing to what was recorded.
    WrittenBytes complete(length, once.digest, below(length));
    EXPECT_EQ(complete.proofThrough(length).digest, once.digest);
    EXPECT_EQ(complete.proofThrough(length).sample, once.sample);
}

} // namespace
} // namespace quillmere
