#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereCore/Crypto.h"
#include "QuillmereTransfers/Disk/DurableDigest.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

namespace quillmere {

// The bytes one copy wrote to a file, in order, from where it began: what its checkpoints record digests of
// (the last bytes' sample and the DurableDigest of all of them), made from the bytes the copy holds, never
// read back from the disk (FAT through FUSE may answer the descriptor that wrote a file's last bytes with
// stale data). The copy hands each piece over as it writes it, and takes the proof of a chunk once the chunk
// is written and its write-back begun, while the previous chunk's checkpoint runs. Pieces are held until
// then.
//
// Threads: none of its own; the copy appends and takes proofs on its one thread.
class WrittenBytes {
public:
    struct Proof {
        SHA256Digest sample{};
        DurableDigest digest; // empty where the copy went on from bytes whose chain nothing recorded
    };

    // A copy from the start of the file.
    WrittenBytes();
    // A copy that goes on from `start`, below which `below` are the last bytes (as many as a sample takes,
    // or all of them when fewer) and `recorded` what the checkpoint recorded of all of them. The chain goes
    // on only where `start` ends a whole block (or is zero) and the chain was recorded.
    WrittenBytes(std::uint64_t start, const DurableDigest& recorded, Bytes below);
    ~WrittenBytes();
    WrittenBytes(const WrittenBytes&) = delete;
    WrittenBytes& operator=(const WrittenBytes&) = delete;

    // `piece` was written right after everything appended before.
    void append(Bytes&& piece);
    // The proof of the first `length` bytes, which were all appended; `length` never goes back.
    Proof proofThrough(std::uint64_t length);

private:
    void hash(const std::uint8_t* bytes, std::size_t length);
    void keepRecent(Bytes&& bytes);
    SHA256Digest sample() const;

    std::deque<Bytes> pending_;     // appended, not all hashed yet
    std::size_t pendingOffset_ = 0; // bytes of pending_.front() hashed already
    std::uint64_t start_ = 0;
    DurableDigest recorded_; // of the bytes below start_
    std::uint64_t hashed_ = 0;
    bool chainKnown_ = true;
    std::optional<SHA256Digest> link_; // of the whole blocks hashed
    std::unique_ptr<SHA256Hasher> block_;
    std::uint64_t blockFill_ = 0;
    std::deque<Bytes> recent_; // the last bytes hashed, at least a sample's worth where there are as many
    std::uint64_t recentBytes_ = 0;
};

} // namespace quillmere
