/*
 * Hands out a byte range of a remote file in offset order while later reads are already on their
 * way. fill() sends reads at requested_ until the window is full; next() waits for the oldest,
 * completes a short reply, moves delivered_ past it and fills again. The first reply may also
 * widen the window, once. readExactly() shares the short-read completion but needs no pipeline.
 */
#include "QuillmereTransfers/Download/RemoteReadPipeline.h"

#include "QuillmereCore/CancellationError.h"
#include "QuillmereTransfers/Job/DownloadError.h"

#include <algorithm>

namespace quillmere {

namespace {

// The longest piece the file's server answers whole, halving pieceLength, so that pieces still tile the
// copier's chunks.
std::uint32_t pieceLengthOf(const RemoteReadableFile& file) {
    const std::uint32_t whole = file.wholeReadLength();
    std::uint32_t piece = RemoteReadPipeline::pieceLength;
    // A whole length of 0 leaves the piece at its longest. With 20,000, the piece goes from 65,536
    // to 32,768 to 16,384 and stops there.
    while (whole != 0 && piece > whole && piece > RemoteReadPipeline::shortestPieceLength) {
        piece /= 2;
    }
    return piece;
}

} // namespace

// The initialisers depend on declaration order: piece_, maximumWindow_, window_, sized_. With
// pieces of 16,384 and a window of 32, the maximum is 128 pieces; the start of 256 is cut to that,
// so nothing is left to measure.
RemoteReadPipeline::RemoteReadPipeline(RemoteReadableFile& file, std::uint64_t begin, std::uint64_t end,
                                       std::size_t window, std::stop_token stop, const Clock& clock)
    : file_(file), piece_(pieceLengthOf(file)), end_(end),
      maximumWindow_(
          file.supportsConcurrentReads() ? std::max<std::size_t>(window, 1) * (pieceLength / piece_) : 1),
      window_(std::min(maximumWindow_, startingWindow * (pieceLength / piece_))),
      sized_(window_ == maximumWindow_), stop_(std::move(stop)), clock_(clock), requested_(begin),
      delivered_(begin) {}

void RemoteReadPipeline::fill() {
    while (inFlight_.size() < window_ && requested_ < end_) {
        throwIfCancelled(stop_);
        const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(piece_, end_ - requested_));
        // Stamped before the first read is issued, so that the measured time covers the whole
        // round trip.
        if (!sized_ && !firstRequest_) {
            firstRequest_ = clock_.continuousNow();
        }
        inFlight_.push_back(Pending{requested_, length, file_.read(requested_, length)});
        requested_ += length;
        if (requested_ == end_) {
            file_.prefetchAttributes();
        }
    }
}

Bytes RemoteReadPipeline::next() {
    fill();
    if (inFlight_.empty()) {
        throw DownloadError::incompleteFile();
    }
    Pending& front = inFlight_.front();
    Bytes bytes = front.bytes.get();
    if (firstRequest_) {
        sizeWindow(clock_.continuousNow() - *firstRequest_);
        firstRequest_.reset();
        sized_ = true;
    }
    // The attributes asked for by fill() went out ahead of these extra reads, so they are asked
    // for again.
    if (completeShortRead(file_, bytes, front.offset, front.length, stop_) && requested_ == end_) {
        file_.prefetchAttributes(); // behind the reads that completed the piece
    }
    // front refers into the deque, so it must be used before pop_front().
    delivered_ = front.offset + front.length;
    inFlight_.pop_front();
    fill();
    return bytes;
}

void RemoteReadPipeline::sizeWindow(std::chrono::nanoseconds firstReply) {
    const double seconds = std::chrono::duration<double>(firstReply).count();
    // With pieces of 65,536, a first reply after 10 ms needs 163.84 pieces, so the window becomes
    // 164 or the maximum if that is lower. After 1 ms it needs about 16, and a window of 64 stays:
    // it never shrinks.
    const double needed = seconds * referenceRate / piece_;
    if (needed > static_cast<double>(window_)) {
        window_ = needed >= static_cast<double>(maximumWindow_) ? maximumWindow_
                                                                : static_cast<std::size_t>(needed) + 1;
    }
}

bool RemoteReadPipeline::completeShortRead(RemoteReadableFile& file, Bytes& bytes, std::uint64_t offset,
                                           std::uint32_t length, const std::stop_token& stop) {
    for (bool askedAgain = false;; askedAgain = true) {
        // An empty reply must end the loop, which would otherwise ask for the same rest forever.
        if (bytes.empty() || bytes.size() > length) {
            throw DownloadError::incompleteFile();
        }
        if (bytes.size() == length) {
            return askedAgain;
        }
        throwIfCancelled(stop);
        const auto received = static_cast<std::uint32_t>(bytes.size());
        // If 40,000 of 65,536 bytes came, this asks for the other 25,536 at offset + 40,000.
        Bytes more = file.read(offset + received, length - received).get();
        if (more.empty() || more.size() > length - received) {
            throw DownloadError::incompleteFile();
        }
        bytes.insert(bytes.end(), more.begin(), more.end());
    }
}

Bytes RemoteReadPipeline::readExactly(RemoteReadableFile& file, std::uint64_t offset, std::uint32_t length,
                                      std::stop_token stop) {
    // An empty reply counts as an incomplete file, so a length of zero must not reach the read.
    if (length == 0) {
        return {};
    }
    throwIfCancelled(stop);
    Bytes bytes = file.read(offset, length).get();
    completeShortRead(file, bytes, offset, length, stop);
    return bytes;
}

} // namespace quillmere
