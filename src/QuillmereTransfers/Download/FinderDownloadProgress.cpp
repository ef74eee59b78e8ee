/*
 * Turns byte counts and a rate into a FileProgressState and hands it to a publication, created at
 * construction and hidden at most once. An update changes the state under the mutex, then passes a
 * copy to the publication with the lock released. While that call runs, updating_ turns further
 * updates away and makes unpublish() leave its work to endUpdate().
 */
#include "QuillmereTransfers/Download/FinderDownloadProgress.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace quillmere {

namespace {

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
// Throughput is kept well inside the integer range.
constexpr double maximumRate = 4'611'686'018'427'387'904.0; // 2^62

class SilentPublication final : public PublishedFileProgress {
public:
    void update(const FileProgressState&) override {}
    void unpublish() noexcept override {}
};

class SilentPublisher final : public FileProgressPublisher {
public:
    std::unique_ptr<PublishedFileProgress> publish(const FileProgressState&, std::function<void()>) override {
        return std::make_unique<SilentPublication>();
    }
};

// Counts above the signed range stop at its maximum, since a plain cast would turn them negative.
std::int64_t clampedCount(std::uint64_t value) {
    return value > static_cast<std::uint64_t>(int64Max) ? int64Max : static_cast<std::int64_t>(value);
}

} // namespace

std::shared_ptr<FileProgressPublisher> FileProgressPublisher::none() {
    return std::make_shared<SilentPublisher>();
}

FinderDownloadProgress::FinderDownloadProgress(FileProgressPublisher& publisher, URL fileURL,
                                               std::uint64_t completed, std::optional<std::uint64_t> total,
                                               std::function<void()> onCancel) {
    state_.fileURL = std::move(fileURL);
    // The state is filled before it is published, so the publication starts with real counts; the
    // rate of 0 leaves throughput and remaining time absent.
    apply(completed, total, 0);
    publication_ = publisher.publish(state_, std::move(onCancel));
}

FinderDownloadProgress::~FinderDownloadProgress() {
    unpublish();
}

bool FinderDownloadProgress::published() const {
    std::lock_guard lock(mutex_);
    return published_;
}

FileProgressState FinderDownloadProgress::progress() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void FinderDownloadProgress::update(std::uint64_t completed, std::optional<std::uint64_t> total,
                                    double bytesPerSecond) {
    FileProgressState shown;
    {
        std::lock_guard lock(mutex_);
        // An update that meets another one is dropped, not queued. The counts are totals rather
        // than increments, so the next accepted call makes up for it.
        if (!published_ || updating_) {
            return;
        }
        apply(completed, total, bytesPerSecond);
        shown = state_;
        updating_ = true;
    }
    // Ends the update on every way out, also when the publication throws. Otherwise updating_
    // would stay set, later updates would be dropped and a pending unpublish would not be carried
    // out.
    struct EndUpdate {
        FinderDownloadProgress& progress;
        ~EndUpdate() { progress.endUpdate(); }
    } endUpdate{*this};
    if (publication_) {
        publication_->update(shown);
    }
}

void FinderDownloadProgress::endUpdate() noexcept {
    bool unpublishNow = false;
    {
        std::lock_guard lock(mutex_);
        updating_ = false;
        unpublishNow = std::exchange(unpublishPending_, false);
    }
    if (unpublishNow && publication_) {
        publication_->unpublish();
    }
}

void FinderDownloadProgress::unpublish() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (!published_) {
            return;
        }
        // Cleared before the publication is hidden, so no new update can start from here on.
        published_ = false;
        if (updating_) {
            unpublishPending_ = true;
            return;
        }
    }
    if (publication_) {
        publication_->unpublish();
    }
}

void FinderDownloadProgress::apply(std::uint64_t completed, std::optional<std::uint64_t> total,
                                   double bytesPerSecond) {
    if (total) {
        // An empty file counts as one unit, so it shows 0 of 1. Without a total, one known from an
        // earlier call is kept, and only a fresh state becomes indeterminate.
        state_.totalUnitCount = std::max<std::int64_t>(clampedCount(*total), 1);
    } else if (state_.totalUnitCount == 0) {
        state_.totalUnitCount = -1;
    }
    // With 100 of 100 bytes copied, 99 is shown. An indeterminate total of -1 gives -2 here, so
    // the completed count stays 0.
    const std::int64_t lastUnit = state_.totalUnitCount - 1;
    state_.completedUnitCount = lastUnit < 0 ? 0 : std::min(clampedCount(completed), lastUnit);

    if (std::isfinite(bytesPerSecond) && bytesPerSecond > 0) {
        const double rate = std::min(bytesPerSecond, maximumRate);
        state_.throughput = static_cast<std::int64_t>(rate);
        if (state_.totalUnitCount >= 1) {
            // Uses the rate before it is cut to an integer: with 10 units left at 0.5 bytes per
            // second, the throughput shows 0 but the time is 20 seconds.
            const double remaining = static_cast<double>(
                std::max<std::int64_t>(state_.totalUnitCount - state_.completedUnitCount, 0));
            state_.estimatedTimeRemaining = remaining / rate;
        } else {
            state_.estimatedTimeRemaining.reset();
        }
    } else {
        state_.throughput.reset();
        state_.estimatedTimeRemaining.reset();
    }
}

} // namespace quillmere
