#pragma once

#include <cstddef>
#include <functional>

namespace quillmere {

// Runs work(first, last) over consecutive parts of [0, count) that together cover it, at the same time on up
// to as many threads as the process may use cores, the calling thread taking the last part. Below
// `smallestPart` items a part is not worth a thread: short ranges run in one part on the calling thread.
// What a part throws is rethrown once every part has ended (the first part's exception when several throw).
// Blocks until then; meant for work already off the main thread, or short enough for it.
void forEachPartInParallel(std::size_t count, std::size_t smallestPart,
                           const std::function<void(std::size_t first, std::size_t last)>& work);

} // namespace quillmere
