#pragma once

#include "QuillmereCore/FileDescriptor.h"

#include <chrono>
#include <cstddef>

namespace quillmere::bench {

// Carries one TCP connection pair with a fixed delay in each direction: every byte read from one side is
// written to the other `delay` after it was read, in order. An end of stream travels the same way (the
// other side's sending half is shut down once everything before it has left), and the link ends when both
// directions have ended, or at once when either side fails or resets.
//
// Nothing but the delay may slow the data: each direction buffers up to `bufferLimit` bytes (a link at
// 1 GiB/s holds about 25 MiB per 25 ms) and only stops reading when that is full.
class DelayLink {
public:
    struct Options {
        std::chrono::nanoseconds delay{};
        std::size_t bufferLimit = 0;
    };

    DelayLink(FileDescriptor first, FileDescriptor second, Options options);

    // Relays until both directions have ended, a side fails, or `wakeFD` becomes readable; then closes both
    // sockets. Throws std::system_error when the link's own set-up fails.
    void run(int wakeFD);

private:
    FileDescriptor first_;
    FileDescriptor second_;
    Options options_;
};

} // namespace quillmere::bench
