#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereCore/Crypto.h"
#include "QuillmereTransfers/Disk/ItemSeal.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace quillmere {

// The last bytes a copy wrote to a file, up to ItemSeal::sampleLength of them: what a checkpoint records a
// digest of, made from the bytes the copy holds rather than read back from the disk (FAT through FUSE may
// answer the descriptor that wrote a file's last bytes with stale data).
class WrittenTail {
public:
    // `bytes` come right after everything appended before.
    void append(const std::uint8_t* bytes, std::size_t length) {
        constexpr std::size_t limit = ItemSeal::sampleLength;
        if (length >= limit) {
            tail_.assign(bytes + (length - limit), bytes + length);
            return;
        }
        tail_.insert(tail_.end(), bytes, bytes + length);
        if (tail_.size() > limit) {
            tail_.erase(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(tail_.size() - limit));
        }
    }
    void append(const Bytes& bytes) { append(bytes.data(), bytes.size()); }
    // The same for bytes the caller has done with: a piece of exactly the sample's length is kept as it is,
    // without a copy, as a large file's pieces are.
    void append(Bytes&& bytes) {
        if (bytes.size() == ItemSeal::sampleLength) {
            tail_ = std::move(bytes);
            return;
        }
        append(bytes.data(), bytes.size());
    }

    // The digest of the bytes held, as ItemSeal samples a file that ends with them.
    SHA256Digest digest() const { return sha256(tail_.data(), tail_.size()); }
    const Bytes& bytes() const { return tail_; }

private:
    Bytes tail_;
};

} // namespace quillmere
