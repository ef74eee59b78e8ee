/*
 * Checks how many reads the pipeline keeps outstanding before and after its first reply. A second
 * thread blocks in next() while the fake file holds each read unanswered, so the read count shows
 * the window's size at that moment. Answering the held reads then lets next() return.
 */
#include "QuillmereTransfers/RemoteReadPipeline.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmere {
namespace {

using namespace std::chrono_literals;

// A file whose reads wait until the test answers them.
class HeldFile final : public RemoteReadableFile {
public:
    bool supportsConcurrentReads() const override { return true; }

    std::future<Bytes> read(std::uint64_t, std::uint32_t length) override {
        std::lock_guard lock(mutex_);
        waiting_.push_back({std::promise<Bytes>(), length});
        ++reads_;
        changed_.notify_all();
        // The future is taken while the lock is held, since another read could move the vector's
        // elements.
        return waiting_.back().promise.get_future();
    }
    RemoteFileVersion attributes(std::stop_token) override { return {}; }
    void close() noexcept override {}

    void waitForReads(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return reads_ >= count; });
    }
    std::size_t reads() {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    void answerAll() {
        std::lock_guard lock(mutex_);
        for (Waiting& waiting : waiting_) {
            waiting.promise.set_value(Bytes(waiting.length));
        }
        // Clearing keeps a second call from setting a promise twice, which would throw.
        waiting_.clear();
    }

private:
    struct Waiting {
        std::promise<Bytes> promise;
        std::uint32_t length;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Waiting> waiting_;
    // Counts reads ever begun; answering them does not lower it.
    std::size_t reads_ = 0;
};

TEST(RemoteReadPipeline, TheWindowStartsSmallAndGrowsToWhatALongRoundTripNeeds) {
    constexpr std::size_t maximum = 256;
    HeldFile file;
    RemoteReadPipeline pipeline(file, 0, 1024 * std::uint64_t(RemoteReadPipeline::pieceLength), maximum, {});

    auto first = std::async(std::launch::async, [&] { return pipeline.next(); });
    file.waitForReads(RemoteReadPipeline::startingWindow);
    std::this_thread::sleep_for(50ms); // the first reply's round trip: far more than 4 MiB takes at 1 GiB/s
    EXPECT_EQ(file.reads(), RemoteReadPipeline::startingWindow);
    file.answerAll();

    EXPECT_EQ(first.get().size(), RemoteReadPipeline::pieceLength);
    // Beside the first piece, taken, the window now holds the whole maximum.
    EXPECT_EQ(file.reads(), maximum + 1);
}

} // namespace
} // namespace quillmere
