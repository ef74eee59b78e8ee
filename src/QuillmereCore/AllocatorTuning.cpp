#include "QuillmereCore/AllocatorTuning.h"

#include <malloc.h>

namespace quillmere {

void tuneAllocatorForTransfers() noexcept {
    constexpr int keptFreeBytes = 256 * 1024 * 1024;
    constexpr int heapBlockLimit = 32 * 1024 * 1024;
    // Either setting may be refused by an allocator that does not take it; the defaults then stay.
    mallopt(M_TRIM_THRESHOLD, keptFreeBytes);
    mallopt(M_MMAP_THRESHOLD, heapBlockLimit);
}

void returnFreedMemory() noexcept {
    malloc_trim(0);
}

} // namespace quillmere
