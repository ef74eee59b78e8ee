/*
 * Turns the pieces a copy wrote into digests. append only queues a piece; proofThrough hashes the
 * queue up to the asked length, moves what it hashed into a window of recent bytes, and takes the
 * sample from that window and the chain from whole blocks. hashed_, pendingOffset_ and blockFill_
 * carry the position from one proof to the next, so a piece is hashed once however many proofs cut
 * through it.
 */
#include "QuillmereTransfers/Download/WrittenBytes.h"

#include "QuillmereTransfers/Disk/ItemSeal.h"

#include <algorithm>
#include <stdexcept>

namespace quillmere {

WrittenBytes::WrittenBytes() : block_(std::make_unique<SHA256Hasher>()) {}

// block_ starts empty, and the state of a half-hashed block cannot be had from a recorded digest,
// so a start inside a block gives up the chain. At zero a recorded link is ignored and the chain
// begins anew.
WrittenBytes::WrittenBytes(std::uint64_t start, const DurableDigest& recorded, Bytes below)
    : start_(start), recorded_(recorded), hashed_(start),
      chainKnown_(start % DurableDigest::blockLength == 0 && (start == 0 || recorded.blocks)),
      link_(start == 0 ? std::nullopt : recorded.blocks), block_(std::make_unique<SHA256Hasher>()) {
    keepRecent(std::move(below));
}

WrittenBytes::~WrittenBytes() = default;

void WrittenBytes::append(Bytes&& piece) {
    pending_.push_back(std::move(piece));
}

WrittenBytes::Proof WrittenBytes::proofThrough(std::uint64_t length) {
    if (length < hashed_) {
        throw std::logic_error("proof of fewer bytes than hashed");
    }
    while (hashed_ < length) {
        if (pending_.empty()) {
            throw std::logic_error("proof of bytes never appended");
        }
        Bytes& front = pending_.front();
        const std::size_t available = front.size() - pendingOffset_;
        const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(available, length - hashed_));
        hash(front.data() + pendingOffset_, taken);
        if (pendingOffset_ == 0 && taken == front.size()) {
            keepRecent(std::move(front));
            pending_.pop_front();
        } else {
            // Only the newly hashed part is copied, as the piece may still have bytes pending. A
            // 10-byte piece of which 6 are asked leaves pendingOffset_ at 6 and 4 bytes for the
            // next proof.
            keepRecent(Bytes(front.begin() + static_cast<std::ptrdiff_t>(pendingOffset_),
                             front.begin() + static_cast<std::ptrdiff_t>(pendingOffset_ + taken)));
            pendingOffset_ += taken;
            if (pendingOffset_ == front.size()) {
                pending_.pop_front();
                pendingOffset_ = 0;
            }
        }
    }
    Proof proof;
    proof.sample = sample();
    if (length == start_) {
        proof.digest = recorded_; // nothing new: what was recorded of these bytes holds
    } else if (chainKnown_) {
        proof.digest.blocks = link_;
        // The bytes past the whole blocks need a digest of their own only where the sample leaves some out.
        if (blockFill_ > ItemSeal::sampleLength) {
            proof.digest.rest = block_->digestSoFar();
        }
    }
    return proof;
}

void WrittenBytes::hash(const std::uint8_t* bytes, std::size_t length) {
    hashed_ += length;
    if (!chainKnown_) {
        return;
    }
    while (length > 0) {
        const auto taken = static_cast<std::size_t>(
            std::min<std::uint64_t>(length, DurableDigest::blockLength - blockFill_));
        block_->update(bytes, taken);
        blockFill_ += taken;
        bytes += taken;
        length -= taken;
        if (blockFill_ == DurableDigest::blockLength) {
            link_ = DurableDigest::nextLink(link_.value_or(SHA256Digest{}), block_->finish());
            block_ = std::make_unique<SHA256Hasher>();
            blockFill_ = 0;
        }
    }
}

void WrittenBytes::keepRecent(Bytes&& bytes) {
    if (bytes.empty()) {
        return;
    }
    recentBytes_ += bytes.size();
    recent_.push_back(std::move(bytes));
    // The oldest piece goes only while the others still hold a full sample. If a sample were 100
    // bytes and pieces 60, two would stay (120 - 60 is too few) and a third would drop the first
    // (180 - 60 = 120); sample() would then skip 20 bytes.
    while (recentBytes_ - recent_.front().size() >= ItemSeal::sampleLength) {
        recentBytes_ -= recent_.front().size();
        recent_.pop_front();
    }
}

SHA256Digest WrittenBytes::sample() const {
    // As ItemSeal samples a file that ends with these bytes.
    std::uint64_t skip = recentBytes_ - std::min(recentBytes_, ItemSeal::sampleLength);
    SHA256Hasher hasher;
    for (const Bytes& piece : recent_) {
        const std::uint64_t skipped = std::min<std::uint64_t>(skip, piece.size());
        hasher.update(piece.data() + skipped, piece.size() - skipped);
        skip -= skipped;
    }
    return hasher.finish();
}

} // namespace quillmere
