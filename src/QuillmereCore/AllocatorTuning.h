#pragma once

namespace quillmere {

// Called once at the start of a program that downloads. A download passes gigabytes through short-lived
// buffers of 64 KiB to 2 MiB; with the allocator's defaults, memory freed at the top of the heap goes back
// to the system and is faulted in again for the next buffer, which on this path costs more CPU than the
// data itself (1 GiB over FTPS: 10.5 s of CPU against 4.2 s). Freed memory is kept for reuse instead, and
// blocks up to 32 MiB come from the heap.
void tuneAllocatorForTransfers() noexcept;

// Hands the memory freed so far back to the system, once, after a start-up that read large documents (the
// queue, the saved connections): kept for reuse as tuned above, what their parsing used would otherwise stay
// with the process for as long as it runs. Takes a few milliseconds; any thread.
void returnFreedMemory() noexcept;

} // namespace quillmere
