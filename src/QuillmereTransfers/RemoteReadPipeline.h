#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereCore/RemoteSession.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <stop_token>

namespace quillmere {

// Reads a byte range of a remote file as consecutive pieces, keeping up to `window` reads in flight
// through the reads' futures (no thread per read). A file without concurrent reads gets a window of one:
// the next read starts only when the previous piece has arrived whole, so the copy can still write one
// piece while the next is on its way.
class RemoteReadPipeline {
public:
    static constexpr std::uint32_t pieceLength = 65'536;

    RemoteReadPipeline(RemoteReadableFile& file, std::uint64_t begin, std::uint64_t end, std::size_t window,
                       std::stop_token stop);

    // The next piece in offset order, exactly min(pieceLength, bytes left) long. Throws the read's error,
    // DownloadError incompleteFile for a read that returns nothing or too much, or CancellationError.
    Bytes next();
    // Where the next piece starts.
    std::uint64_t offset() const { return delivered_; }

    // Exactly `length` bytes from `offset`, asking again for the rest after a short read.
    static Bytes readExactly(RemoteReadableFile& file, std::uint64_t offset, std::uint32_t length,
                             std::stop_token stop);

private:
    struct Pending {
        std::uint64_t offset;
        std::uint32_t length;
        std::future<Bytes> bytes;
    };

    void fill();
    static void completeShortRead(RemoteReadableFile& file, Bytes& bytes, std::uint64_t offset,
                                  std::uint32_t length, const std::stop_token& stop);

    RemoteReadableFile& file_;
    const std::uint64_t end_;
    const std::size_t window_;
    const std::stop_token stop_;
    std::uint64_t requested_;
    std::uint64_t delivered_;
    std::deque<Pending> inFlight_;
};

} // namespace quillmere
