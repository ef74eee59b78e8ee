#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereCore/Clock.h"
#include "QuillmereCore/RemoteSession.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <optional>
#include <stop_token>

namespace quillmere {

// Reads a byte range of a remote file as consecutive pieces, keeping up to `window` pieces of pieceLength in
// flight through the reads' futures (no thread per read). A file without concurrent reads gets a window of
// one: the next read starts only when the previous piece has arrived whole, so the copy can still write one
// piece while the next is on its way.
//
// Reads go out in offset order, each where the one before it ends, and so reach the server in that order: a
// server that reads its file as a stream never has to seek. Where the server answers pieces of pieceLength
// only in part (RemoteReadableFile::wholeReadLength), pieces are halved until it answers them whole, and the
// window holds as many more of them, as many bytes in flight. A read that still comes back short (a server
// answering less than it said) has its rest asked for behind the window, before the piece is delivered.
//
// The window is what a long link needs to stay full, and more than a short one can use: replies that pile up
// beyond what the copy takes at once leave the processor's cache before they are written. So the pipeline
// starts with at most `startingWindow` reads and measures how long the first reply takes; the window then
// grows to what keeps `referenceRate` flowing over that round trip, up to `window`. The round trip is
// measured on the continuous clock.
//
// Right behind its last read, and behind any read that completes a short piece after that, it asks for the
// file's attributes (RemoteReadableFile::prefetchAttributes): the check that follows a copy then needs no
// round trip of its own.
class RemoteReadPipeline {
public:
    // The longest piece; every piece length divides it.
    static constexpr std::uint32_t pieceLength = 65'536;
    // Pieces are never halved below this: a server that answers less whole has its reads completed.
    static constexpr std::uint32_t shortestPieceLength = 4'096;
    static constexpr std::size_t startingWindow = 64; // pieces of pieceLength: 4 MiB
    // Faster than one connection carries here: the window never holds back a link that could go faster.
    static constexpr double referenceRate = 1024.0 * 1024 * 1024; // bytes per second

    RemoteReadPipeline(RemoteReadableFile& file, std::uint64_t begin, std::uint64_t end, std::size_t window,
                       std::stop_token stop, const Clock& clock);

    // The next piece in offset order, exactly min(the file's piece length, bytes left) long, where that
    // length divides pieceLength. Throws the read's error,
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
    // Sets the window from the first reply's round trip.
    void sizeWindow(std::chrono::nanoseconds firstReply);
    // Whether it had to ask again.
    static bool completeShortRead(RemoteReadableFile& file, Bytes& bytes, std::uint64_t offset,
                                  std::uint32_t length, const std::stop_token& stop);

    RemoteReadableFile& file_;
    const std::uint32_t piece_; // this file's piece length
    const std::uint64_t end_;
    const std::size_t maximumWindow_;
    std::size_t window_;
    bool sized_;                                           // the window is final
    std::optional<std::chrono::nanoseconds> firstRequest_; // on the continuous clock, until the first reply
    const std::stop_token stop_;
    const Clock& clock_;
    std::uint64_t requested_;
    std::uint64_t delivered_;
    std::deque<Pending> inFlight_;
};

} // namespace quillmere
