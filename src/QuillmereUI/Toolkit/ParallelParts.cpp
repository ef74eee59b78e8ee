/*
 * Splits a range of items into nearly equal parts and runs them on temporary threads and the
 * calling one. Exceptions are collected per part and rethrown only after all helpers have joined,
 * so `work` and the local state they refer to outlive them.
 */
#include "QuillmereUI/Toolkit/ParallelParts.h"

#include <QThread>
#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

namespace quillmere {

void forEachPartInParallel(std::size_t count, std::size_t smallestPart,
                           const std::function<void(std::size_t first, std::size_t last)>& work) {
    // The cores this process may run on (a CPU affinity mask counts), not the machine's.
    const auto cores = static_cast<std::size_t>(std::max(1, QThread::idealThreadCount()));
    // Rounded down, so that no part is below the smallest size: 10 items with a smallest part of 4
    // make 2 parts. A smallest part of 0 counts as 1.
    const std::size_t parts =
        std::clamp<std::size_t>(count / std::max<std::size_t>(smallestPart, 1), 1, cores);
    if (parts <= 1) {
        if (count > 0) {
            work(0, count);
        }
        return;
    }
    // One slot for each part: the threads write to different elements and need no lock.
    std::vector<std::exception_ptr> failures(parts);
    // Neighbouring parts share a bound, so nothing is skipped or done twice: 10 items in 3 parts
    // split at 0, 3, 6 and 10.
    const auto bound = [&](std::size_t part) {
        return count * part / parts;
    };
    {
        std::vector<std::jthread> helpers;
        helpers.reserve(parts - 1);
        for (std::size_t part = 0; part + 1 < parts; ++part) {
            // `part` is copied because the loop changes it while the helper runs.
            helpers.emplace_back([&, part] {
                try {
                    work(bound(part), bound(part + 1));
                } catch (...) {
                    failures[part] = std::current_exception();
                }
            });
        }
        try {
            work(bound(parts - 1), count);
        } catch (...) {
            failures[parts - 1] = std::current_exception();
        }
        // The helpers join here.
    }
    for (const auto& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

} // namespace quillmere
