/*
 * Keeps progress publications in memory so that a test can look at them and cancel them. Each
 * publish makes a Record shared by the publisher's list and the returned handle, so the history
 * stays after the handle is gone. Handles, snapshots and cancellations all lock the publisher's
 * one mutex and may therefore run on different threads; the publisher must outlive its handles,
 * which hold a reference to it.
 */
#include "support/RecordingProgressPublisher.h"

namespace quillmere::testing {

class RecordingProgressPublisher::Publication final : public PublishedFileProgress {
public:
    Publication(RecordingProgressPublisher& owner, std::shared_ptr<Record> record)
        : owner_(owner), record_(std::move(record)) {}

    void update(const FileProgressState& state) override {
        std::lock_guard lock(owner_.mutex_);
        record_->published.states.push_back(state);
    }

    void unpublish() noexcept override {
        std::lock_guard lock(owner_.mutex_);
        record_->published.unpublished = true;
        ++record_->published.unpublishCalls;
        // With the action dropped, a later cancel of this index returns false.
        record_->onCancel = nullptr;
    }

private:
    RecordingProgressPublisher& owner_;
    std::shared_ptr<Record> record_;
};

std::unique_ptr<PublishedFileProgress> RecordingProgressPublisher::publish(const FileProgressState& state,
                                                                           std::function<void()> onCancel) {
    auto record = std::make_shared<Record>();
    record->published.states.push_back(state);
    record->onCancel = std::move(onCancel);
    {
        std::lock_guard lock(mutex_);
        records_.push_back(record);
    }
    return std::make_unique<Publication>(*this, record);
}

std::vector<RecordingProgressPublisher::Published> RecordingProgressPublisher::progresses() const {
    std::lock_guard lock(mutex_);
    std::vector<Published> result;
    for (const auto& record : records_) {
        result.push_back(record->published);
    }
    return result;
}

bool RecordingProgressPublisher::cancel(std::size_t index) {
    std::function<void()> action;
    {
        std::lock_guard lock(mutex_);
        if (index >= records_.size() || !records_[index]->onCancel) {
            return false;
        }
        // Copied out to run after the lock is released: the action may call update or unpublish,
        // which lock the same non-recursive mutex.
        action = records_[index]->onCancel;
    }
    action();
    return true;
}

} // namespace quillmere::testing
