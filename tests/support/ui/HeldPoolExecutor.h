#pragma once

#include "QuillmereUI/Toolkit/Async.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace quillmere::testing {

// The executor seam of onPool(): holds every call until the test releases it, in any order, so two
// operations can be made to overlap and the later one to finish first. A released call runs on the
// releasing thread; the coroutine that awaited it continues from the event loop afterwards. Calls never
// released are dropped with the executor (their coroutines never continue).
//
//     auto pool = std::make_shared<HeldPoolExecutor>();
//     ScopedPoolExecutor seam(pool);
//     auto first = model.refresh(); auto second = model.refresh();
//     ASSERT_TRUE(pool->waitForHeld(2));
//     pool->release(1); runPosted(); pool->release(0); ...
class HeldPoolExecutor final : public PoolExecutor {
public:
    void execute(std::function<void()> work) override;

    std::size_t held() const;
    // Runs the held call at `index` (0 is the oldest still held); false when there is none.
    bool release(std::size_t index = 0);
    void releaseAll();
    // Runs the event loop until at least `count` calls are held; false after `limit`.
    bool waitForHeld(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    mutable std::mutex mutex_;
    std::vector<std::function<void()>> held_;
};

} // namespace quillmere::testing
