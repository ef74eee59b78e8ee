/*
 * Checks how a download's byte counts and rate become the progress state handed to a publisher,
 * and how the rate itself is smoothed. The progress tests build a FinderDownloadProgress over a
 * recording publisher, feed it update(completed, total, rate), and read back its current state or
 * the recorded history. Publication starts in the constructor and ends with unpublish() or the
 * destructor. The SmoothedRate tests need no publisher: they pass bytes and seconds straight in.
 */
#include "QuillmereTransfers/Download/FinderDownloadProgress.h"
#include "QuillmereTransfers/Download/SmoothedRate.h"
#include "support/RecordingProgressPublisher.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace quillmere {
namespace {

using testing::RecordingProgressPublisher;

const URL partialURL = URL::fileURL("/home/ann/Downloads/report.pdf.partial");

TEST(FinderDownloadProgressTests, PublishesAFileDownloadProgressThatNeverShowsTheLastUnitDone) {
    RecordingProgressPublisher publisher;
    FinderDownloadProgress progress(publisher, partialURL, 0, std::nullopt, [] {});

    ASSERT_EQ(publisher.progresses().size(), 1u);
    const FileProgressState first = publisher.progresses()[0].states.at(0);
    EXPECT_EQ(first.fileURL, partialURL);
    EXPECT_EQ(first.totalUnitCount, -1) << "no total: indeterminate";
    EXPECT_EQ(first.completedUnitCount, 0);
    EXPECT_FALSE(first.throughput);

    struct Case {
        std::uint64_t completed;
        std::optional<std::uint64_t> total;
        std::int64_t shownTotal;
        std::int64_t shownCompleted;
    };
    // The rows share one progress object, so their order matters: the row without a total shows 1
    // because the row before it left 1, and its 7 completed units are then cut to 0. The last
    // row's counts do not fit in a signed 64-bit integer, so the total stops at the largest one
    // and the completed count one below it.
    const Case cases[] = {
        {200, 500, 500, 200},
        {500, 500, 500, 499},    // complete shows one unit short
        {0, 0, 1, 0},            // a known total of 0 becomes 1
        {7, std::nullopt, 1, 0}, // an unknown total keeps the last known one
        {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(),
         std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max() - 1},
    };
    for (const Case& c : cases) {
        progress.update(c.completed, c.total, 0);
        EXPECT_EQ(progress.progress().totalUnitCount, c.shownTotal) << c.completed;
        EXPECT_EQ(progress.progress().completedUnitCount, c.shownCompleted) << c.completed;
    }
    // The last recorded state equals the current one, so updates reach the publisher as well as
    // the object.
    EXPECT_EQ(publisher.progresses()[0].states.back(), progress.progress());
}

TEST(FinderDownloadProgressTests, RateGivesThroughputAndEstimateOnlyWhenPositiveAndFinite) {
    RecordingProgressPublisher publisher;
    FinderDownloadProgress progress(publisher, partialURL, 0, 30'000, [] {});

    // 20,000 of the 30,000 bytes remain, which at 1,000 a second takes 20 seconds.
    progress.update(10'000, 30'000, 1'000);
    EXPECT_EQ(progress.progress().throughput, 1'000);
    ASSERT_TRUE(progress.progress().estimatedTimeRemaining);
    EXPECT_DOUBLE_EQ(*progress.progress().estimatedTimeRemaining, 20);

    // A good rate came before these, so the old throughput and estimate must be cleared, not just
    // left unset. NaN needs its own row because it compares false with everything, including zero.
    for (const double rate : {0.0, -5.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        progress.update(10'000, 30'000, rate);
        EXPECT_FALSE(progress.progress().throughput) << rate;
        EXPECT_FALSE(progress.progress().estimatedTimeRemaining) << rate;
    }

    // Converting a double beyond the range of int64 is undefined in C++, so the rate has to be
    // limited before it is converted.
    progress.update(10'000, 30'000, 1e30);
    EXPECT_EQ(progress.progress().throughput, std::int64_t{1} << 62) << "limited to 2^62";
}

TEST(FinderDownloadProgressTests, UnpublishedProgressIgnoresUpdatesAndCancellation) {
    RecordingProgressPublisher publisher;
    int cancellations = 0;
    {
        FinderDownloadProgress progress(publisher, partialURL, 1, 10, [&] { ++cancellations; });
        EXPECT_TRUE(publisher.cancel(0));
        EXPECT_EQ(cancellations, 1);

        progress.unpublish();
        progress.unpublish();
        progress.update(5, 10, 100);
        EXPECT_FALSE(progress.published());
        EXPECT_FALSE(publisher.cancel(0)) << "the cancellation action goes with the publication";
    }
    // Read after the block has ended, so the destructor has run as well. The single state is the
    // one published by the constructor; update(5, 10, 100) added none.
    const auto published = publisher.progresses().at(0);
    EXPECT_TRUE(published.unpublished);
    EXPECT_EQ(published.unpublishCalls, 1u) << "a second unpublish and the destructor do nothing";
    EXPECT_EQ(published.states.size(), 1u) << "no update after unpublishing";

    {
        FinderDownloadProgress dropped(publisher, partialURL, 0, 10, [] {});
    }
    EXPECT_TRUE(publisher.progresses().at(1).unpublished) << "discarding a published progress unpublishes it";
}

TEST(SmoothedRateTests, AveragesAtFirstThenFollowsChangesWithATenSecondTimeConstant) {
    SmoothedRate rate;
    rate.update(1'000, 1);
    EXPECT_DOUBLE_EQ(rate.bytesPerSecond, 1'000) << "the first sample sets the rate";
    // 4,000 bytes over 2 seconds make 2,000 a second.
    rate.update(3'000, 1);
    EXPECT_DOUBLE_EQ(rate.bytesPerSecond, 2'000) << "the average of the measured time";

    SmoothedRate steady;
    // A hundred seconds at one speed are far beyond the time constant, so the plain average has
    // given way to smoothing and the rate has settled at 1,000.
    for (int i = 0; i < 100; ++i) {
        steady.update(1'000, 1);
    }
    // One second moves the rate by 1 - exp(-1/10), about 9.5% of the difference, to roughly 1,095.
    steady.update(2'000, 1);
    EXPECT_NEAR(steady.bytesPerSecond, 1'000 + 1'000 * (1 - std::exp(-0.1)), 1e-6);
}

TEST(SmoothedRateTests, IntervalsThatAreNotFiniteAndPositiveChangeNothing) {
    SmoothedRate rate;
    rate.update(1'000, 2);
    // The rate stands at 500 here. Comparing the objects, not just bytesPerSecond, is the stricter
    // check, and a NaN once taken into an average would never leave it.
    const SmoothedRate before = rate;
    for (const double seconds : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        rate.update(5'000, seconds);
        EXPECT_EQ(rate, before) << seconds;
    }
}

} // namespace
} // namespace quillmere
