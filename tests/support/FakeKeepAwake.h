/*
 * Stands in for keep-awake handling by counting: begin adds one and returns an activity whose
 * destructor records the end, so callers end an activity by releasing it.
 */
#pragma once

#include "QuillmereTransfers/Coordinator/KeepAwake.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quillmere::testing {

// Counts begun and ended activities.
class FakeKeepAwake final : public KeepAwake {
public:
    struct Counts {
        int begun = 0;
        int ended = 0;
    };

    std::unique_ptr<KeepAwakeActivity> begin(std::string_view reason) override {
        std::lock_guard lock(counts_->mutex);
        // The mutex in the shared block also guards lastReason_, although that field lives outside
        // the block.
        ++counts_->values.begun;
        lastReason_ = std::string(reason);
        return std::make_unique<Activity>(counts_);
    }
    Counts counts() const {
        std::lock_guard lock(counts_->mutex);
        return counts_->values;
    }
    bool held() const {
        const Counts now = counts();
        // True while at least one activity is alive: 2 begun and 1 ended still counts as held.
        return now.begun > now.ended;
    }
    std::string lastReason() const {
        std::lock_guard lock(counts_->mutex);
        return lastReason_;
    }

private:
    struct Shared {
        std::mutex mutex;
        Counts values;
    };
    struct Activity final : KeepAwakeActivity {
        explicit Activity(std::shared_ptr<Shared> shared) : shared(std::move(shared)) {}
        ~Activity() override {
            std::lock_guard lock(shared->mutex);
            ++shared->values.ended;
        }
        // Shared ownership lets an activity outlive the FakeKeepAwake and still lock and count.
        std::shared_ptr<Shared> shared;
    };
    std::shared_ptr<Shared> counts_ = std::make_shared<Shared>();
    std::string lastReason_;
};

} // namespace quillmere::testing
