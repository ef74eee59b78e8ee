#include "QuillmereTransfers/Download/RemoteReadPipeline.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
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
    std::size_t reads_ = 0;
};

TEST(RemoteReadPipeline, TheWindowStartsSmallAndGrowsToWhatALongRoundTripNeeds) {
    constexpr std::size_t maximum = 256;
    const struct {
        const char* name;
        std::chrono::nanoseconds firstReply;
        std::size_t window;
    } cases[] = {
        // Far more than 4 MiB takes at 1 GiB/s: the window grows to its maximum.
        {"a long round trip", 50ms, maximum},
        {"a round trip of 6 ms", 6ms, 99},
        {"a short round trip", 0ms, RemoteReadPipeline::startingWindow},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        HeldFile file;
        ManualClock clock;
        RemoteReadPipeline pipeline(file, 0, 1024 * std::uint64_t(RemoteReadPipeline::pieceLength), maximum,
                                    {}, clock);

        auto first = std::async(std::launch::async, [&] { return pipeline.next(); });
        file.waitForReads(RemoteReadPipeline::startingWindow);
        clock.advance(testCase.firstReply);
        EXPECT_EQ(file.reads(), RemoteReadPipeline::startingWindow);
        file.answerAll();

        EXPECT_EQ(first.get().size(), RemoteReadPipeline::pieceLength);
        // Beside the first piece, taken, the window holds what the round trip asks for.
        EXPECT_EQ(file.reads(), testCase.window + 1);
    }
}

// A file that answers every read at once, the read at `shortAt` with half of what was asked, and notes each
// call in order.
class ScriptedFile final : public RemoteReadableFile {
public:
    explicit ScriptedFile(std::optional<std::uint64_t> shortAt) : shortAt_(shortAt) {}

    bool supportsConcurrentReads() const override { return true; }
    std::future<Bytes> read(std::uint64_t offset, std::uint32_t length) override {
        calls.push_back("read " + std::to_string(offset / 1024) + "+" + std::to_string(length / 1024));
        std::promise<Bytes> promise;
        promise.set_value(Bytes(offset == shortAt_ ? length / 2 : length));
        return promise.get_future();
    }
    RemoteFileVersion attributes(std::stop_token) override { return {}; }
    void prefetchAttributes() override { calls.push_back("attributes"); }
    void close() noexcept override {}

    std::vector<std::string> calls; // reads as "read <KiB offset>+<KiB length>"

private:
    const std::optional<std::uint64_t> shortAt_;
};

TEST(RemoteReadPipeline, AsksForTheAttributesRightBehindItsLastReads) {
    const struct {
        const char* name;
        std::optional<std::uint64_t> shortAt;
        std::vector<std::string> calls;
    } cases[] = {
        {"whole replies", std::nullopt, {"read 0+64", "read 64+64", "read 128+32", "attributes"}},
        // The rest of a short piece is asked for after the attributes: they are asked for again behind it.
        {"a short last piece",
         128 * 1024,
         {"read 0+64", "read 64+64", "read 128+32", "attributes", "read 144+16", "attributes"}},
        // Before the last piece was asked for, completing one changes nothing.
        {"a short first piece", 0, {"read 0+64", "read 64+64", "read 32+32", "read 128+32", "attributes"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ScriptedFile file(testCase.shortAt);
        ManualClock clock;
        RemoteReadPipeline pipeline(file, 0, 160 * 1024, 2, {}, clock);
        std::uint64_t received = 0;
        while (received < 160 * 1024) {
            received += pipeline.next().size();
        }
        EXPECT_EQ(file.calls, testCase.calls);
    }
}

} // namespace
} // namespace quillmere
