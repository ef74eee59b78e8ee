/*
 * Checks the runtime helpers that other code leans on: diagnostic texts for errors and durations,
 * clocks, cancellable sleep and the serial queue. The error tests build nested exceptions and
 * search the resulting text. The manual clock is tested with exact numbers, while tests that use
 * real time and threads rely on wide margins or on the queue's own ordering.
 */
#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/Clock.h"
#include "QuillmereCore/DiagnosticError.h"
#include "QuillmereCore/SerialQueue.h"

#include <gtest/gtest.h>
#include <system_error>
#include <thread>
#include <vector>

namespace quillmere {
namespace {

// Carries two different texts, so a test can tell whether what() or diagnosticText() was used.
struct SampleError : std::runtime_error, DiagnosticError {
    SampleError() : std::runtime_error("user message") {}
    std::string diagnosticText() const override { return "SampleError.case"; }
};

// Builds a chain of `depth` errors, each wrapping the one before. For depth 5 the innermost has
// code 5 and the wrappers have 101 to 104, with 104 outermost.
std::exception_ptr chain(int depth) {
    try {
        throw std::system_error(depth, std::generic_category(), "innermost");
    } catch (...) {
        std::exception_ptr current = std::current_exception();
        for (int i = 1; i < depth; ++i) {
            try {
                try {
                    // The error must be in flight again here, because throw_with_nested captures
                    // whichever exception is currently being handled.
                    std::rethrow_exception(current);
                } catch (...) {
                    std::throw_with_nested(std::system_error(100 + i, std::generic_category()));
                }
            } catch (...) {
                current = std::current_exception();
            }
        }
        return current;
    }
}

TEST(DiagnosticText, NamesCancellationAndOwnErrorsByTheirTexts) {
    EXPECT_EQ(diagnosticText(CancellationError()), "CancellationError");
    EXPECT_EQ(diagnosticText(SampleError()), "SampleError.case");
    auto system = diagnosticText(std::system_error(2, std::generic_category()));
    EXPECT_NE(system.find("std::system_error domain=generic code=2"), std::string::npos) << system;
}

TEST(DiagnosticText, FollowsAtMostThreeUnderlyingErrors) {
    std::string text = diagnosticText(chain(5));
    std::size_t parts = 0;
    for (std::size_t at = text.find("; underlying: "); at != std::string::npos;
         at = text.find("; underlying: ", at + 1)) {
        ++parts;
    }
    // For chain(5) the text starts with code 104 and follows 103, 102 and 101, which uses up the
    // three steps before code 5 is reached.
    EXPECT_EQ(parts, 3u) << text;
    EXPECT_EQ(text.find("code=5"), std::string::npos) << text; // the innermost is past the limit
}

TEST(DiagnosticText, AnUnderlyingDiagnosticErrorEndsTheChain) {
    try {
        try {
            throw SampleError();
        } catch (...) {
            std::throw_with_nested(std::runtime_error("outer"));
        }
    } catch (const std::exception& error) {
        // The thrown object derives from both runtime_error and nested_exception. Catching it by
        // reference keeps the nested part that diagnosticText follows.
        std::string text = diagnosticText(error);
        EXPECT_NE(text.find("; underlying: SampleError.case"), std::string::npos) << text;
    }
}

TEST(DiagnosticText, DurationsHaveThreeDecimals) {
    EXPECT_EQ(durationText(std::chrono::seconds(0)), "0.000 s");
    EXPECT_EQ(durationText(std::chrono::microseconds(400)), "0.000 s");
    EXPECT_EQ(durationText(std::chrono::milliseconds(1500)), "1.500 s");
    EXPECT_EQ(durationText(std::chrono::seconds(61)), "61.000 s");
    EXPECT_EQ(durationText(std::chrono::milliseconds(-250)), "-0.250 s");
}

TEST(ClockTest, ManualClockMovesOnlyWhenTold) {
    ManualClock clock(Date{1000});
    auto continuous = clock.continuousNow();
    // Advancing moves both clocks: 1000 becomes 1001.5. The later shift of -600 moves only the
    // wall clock, to 401.5, and the continuous difference stays at 1500 ms.
    clock.advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(clock.now(), Date{1001.5});
    EXPECT_EQ(clock.continuousNow() - continuous, std::chrono::milliseconds(1500));
    clock.shiftWallClock(-600);
    EXPECT_EQ(clock.now(), Date{401.5});
    EXPECT_EQ(clock.continuousNow() - continuous, std::chrono::milliseconds(1500));
}

TEST(ClockTest, SystemClocksAdvance) {
    auto clock = SystemClock::shared();
    auto before = clock->continuousNow();
    EXPECT_GT(clock->now().timeIntervalSinceReferenceDate, 7e8); // after 2023
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GT(clock->continuousNow(), before);
}

TEST(Cancellation, SleepEndsEarlyWhenStopped) {
    std::stop_source source;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        source.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    // The stop comes after about 20 ms, so the five-second bound leaves room for a slow machine
    // yet stays far below the full 30 seconds.
    EXPECT_THROW(sleepCancellable(std::chrono::seconds(30), source.get_token()), CancellationError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // A std::thread that is still joinable when destroyed terminates the program.
    stopper.join();
}

TEST(SerialQueueTest, RunsWorkInOrderAndDrainsOnDestruction) {
    // Declared outside the block so that it outlives the queue, whose remaining work still writes
    // to it during destruction.
    std::vector<int> order;
    {
        SerialQueue queue("test.serial");
        for (int i = 0; i < 100; ++i) {
            queue.async([&order, i] { order.push_back(i); });
        }
        // The empty sync acts as a barrier: it returns after the 100 earlier items have run, so
        // the size can be read here without a lock.
        queue.sync([] {});
        EXPECT_EQ(order.size(), 100u);
        // No sync follows, so only the queue's destructor can guarantee that this item has run.
        queue.async([&order] { order.push_back(100); });
    }
    // Stops the test on a wrong size, since the loop below reads index 100.
    ASSERT_EQ(order.size(), 101u);
    for (int i = 0; i <= 100; ++i) {
        EXPECT_EQ(order[i], i);
    }
}

TEST(SerialQueueTest, SyncPassesErrorsBack) {
    SerialQueue queue("test.errors");
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("x"); }), std::runtime_error);
}

} // namespace
} // namespace quillmere
