#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "QuillmereUI/Toolkit/Formatters.h"
#include "QuillmereUI/Transfers/ModelTransferActions.h"
#include "QuillmereUI/Transfers/QueuePane.h"
#include "QuillmereUI/Transfers/TransferListModel.h"
#include "support/InMemoryTransferQueueStore.h"
#include "support/ui/ModelTestServices.h"
#include "support/ui/RunTask.h"

#include <QDir>
#include <QLocale>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>

namespace quillmere {
namespace {

using testing::runToEnd;

constexpr std::uint64_t mebibyte = 1'048'576;

// A download engine whose attempt does, on its own thread, what the test hands it: report a durable count,
// or fail. Between steps it is silent, as a download whose server has stalled.
class ScriptedWorker final : public TransferWorker {
public:
    using Step = std::function<void(const TransferJob&, const DownloadProgressHandler&)>;

    DownloadResult run(const TransferJob& job, const ConnectionProfile&,
                       const DownloadProgressHandler& progress, std::stop_token stop) override {
        for (;;) {
            Step step;
            {
                std::unique_lock lock(mutex_);
                if (!changed_.wait(lock, stop, [&] { return static_cast<bool>(step_); })) {
                    throw CancellationError();
                }
                step = std::exchange(step_, nullptr);
            }
            std::exception_ptr failure;
            try {
                step(job, progress);
            } catch (...) {
                failure = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                ++performed_;
            }
            changed_.notify_all();
            if (failure) {
                std::rethrow_exception(failure);
            }
        }
    }

    // Runs `step` in the running (or next) attempt; false when it has not run within a few seconds.
    bool perform(Step step) {
        std::unique_lock lock(mutex_);
        const int target = performed_ + 1;
        step_ = std::move(step);
        changed_.notify_all();
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return performed_ >= target; });
    }
    bool report(std::uint64_t durableBytes) {
        return perform([durableBytes](const TransferJob& job, const DownloadProgressHandler& progress) {
            progress(DownloadProgress{durableBytes, "Downloading", job.remoteVersion, std::nullopt, false});
        });
    }
    // A report of bytes received and not yet durable, as a slow line makes between two checkpoints.
    bool receive(std::uint64_t received, std::string phase) {
        return perform([=](const TransferJob& job, const DownloadProgressHandler& progress) {
            DownloadProgress report{0, phase, job.remoteVersion, std::nullopt, false};
            report.receivedBytes = received;
            progress(report);
        });
    }
    bool fail(RemoteError error) {
        return perform([error](const TransferJob&, const DownloadProgressHandler&) { throw error; });
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    Step step_;
    int performed_ = 0;
};

// The real model and coordinator over one 32 MiB download whose progress the test writes, and the
// transfers pane of its connection window, which shows its row as the user sees it.
class TransferRowProgress : public ::testing::Test {
protected:
    void SetUp() override {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        TransferQueueSnapshot stored = TransferQueueSnapshot::empty();
        stored.instances = {instance};
        stored.jobs = {job};
        QuillmereModel::Services services = fakes.services();
        services.queueStore = std::make_shared<testing::InMemoryTransferQueueStore>(stored);
        services.worker = worker;
        model = std::make_unique<QuillmereModel>(std::move(services));
        model->claimWindow(instance.id);
        runToEnd(model->start());
        pane = std::make_unique<QueuePane>(
            *model, instance.id,
            QueuePane::Services{std::make_shared<ModelTransferActions>(*model), nullptr, {}});
        pane->resize(460, 200);
        pane->show();
    }
    void TearDown() override {
        pane.reset();
        runToEnd(model->shutdown());
        QLocale::setDefault(QLocale::system());
    }

    void advance(double seconds) { fakes.clock->advance(std::chrono::duration<double>(seconds)); }
    // Whether the model publishes what the engine holds now: its queue, and the count and growth of each
    // live activity (rates are the model's to drop).
    bool publishesTheEngine() const {
        const TransferViewState engine = model->coordinator()->viewState();
        if (model->transfers().jobs != engine.queue.jobs ||
            model->activity().size() != engine.activity.size()) {
            return false;
        }
        return std::ranges::all_of(engine.activity, [&](const auto& entry) {
            const auto shown = model->activity().find(entry.first);
            return shown != model->activity().end() &&
                   shown->second.durableBytes == entry.second.durableBytes &&
                   shown->second.grewAt == entry.second.grewAt;
        });
    }
    // The row as the pane shows it once the engine's state is published. A refresh that the model's start
    // began may overtake the test's, which then publishes nothing: refreshes run until the engine's state is
    // the one published.
    TransferRowContent row() {
        EXPECT_TRUE(testing::waitUntil([&] {
            runToEnd(model->refresh());
            return publishesTheEngine();
        }));
        const std::optional<int> shown = pane->listModel().row(job.id);
        EXPECT_TRUE(shown);
        return shown ? pane->listModel().content(*shown) : TransferRowContent();
    }
    // Into the build folder, for people to look at.
    void saveScreenshot(const char* name) {
        testing::runPosted();
        pane->grab().save(QDir::current().filePath(QString::fromLatin1(name)));
    }

    const ConnectionInstance instance = testing::makeInstance();
    // A derived fixture may put another job in its place before SetUp.
    TransferJob job =
        testing::makeJob(instance.id, "/media/holiday-video.mov", "holiday-video.mov", 32 * mebibyte);
    testing::ModelTestServices fakes;
    std::shared_ptr<ScriptedWorker> worker = std::make_shared<ScriptedWorker>();
    std::unique_ptr<QuillmereModel> model;
    std::unique_ptr<QueuePane> pane;
};

// A fast start shows its bytes before the queue records them, but no speed until the reports span a few
// seconds; a stall keeps the bytes and drops the rate once no bytes have arrived for longer than the rate's
// lifetime; new bytes bring a rate back.
TEST_F(TransferRowProgress, FollowsTheLiveCountAndDropsTheRateOfAStall) {
    ASSERT_TRUE(worker->report(0));
    advance(0.5);
    ASSERT_TRUE(worker->report(4 * mebibyte));
    TransferRowContent shown = row();
    EXPECT_EQ(shown.bytes.toStdString(), "4.2 MB of 33.6 MB");
    EXPECT_EQ(shown.rate.toStdString(), "") << "half a second tells no speed";
    EXPECT_EQ(shown.progress, 0.125);
    EXPECT_EQ(model->coordinator()->queue().job(job.id)->durableByteCount, 0u)
        << "the queue records progress once a second: the row must not wait for it";
    saveScreenshot("transfer-row-fast-start.png");

    for (int second = 1; second <= 3; ++second) {
        advance(1);
        ASSERT_TRUE(worker->report((4 + 4 * second) * mebibyte));
    }
    shown = row();
    EXPECT_EQ(shown.rate.toStdString(), "4.2 MB/s");
    EXPECT_EQ(shown.bytes.toStdString(), "16.8 MB of 33.6 MB \u00B7 4s");
    saveScreenshot("transfer-row-measured.png");

    advance(3);
    EXPECT_EQ(row().rate.toStdString(), "4.2 MB/s") << "a pause of a few seconds is no stall yet";
    advance(3);
    shown = row();
    EXPECT_EQ(shown.rate.toStdString(), "");
    EXPECT_EQ(shown.bytes.toStdString(), "16.8 MB of 33.6 MB");
    saveScreenshot("transfer-row-stalled.png");

    advance(1);
    ASSERT_TRUE(worker->report(20 * mebibyte));
    shown = row();
    EXPECT_TRUE(shown.bytes.contains(QStringLiteral(" of 33.6 MB"))) << shown.bytes.toStdString();
    EXPECT_FALSE(shown.rate.isEmpty());
}

// A disk that takes in a burst before its first flush ends (a stick's cache), then writes at its real
// speed: the count jumps by 2.9 MB in 0.21 s, then grows by 3.3 MB a second, each report a little behind
// the real transfer (at most 0.3 MB). No speed is shown until the reports after the burst span three
// seconds; the first one shown is within 10 % of the real 3.3 MB/s (the lag over three seconds is 3 %).
TEST_F(TransferRowProgress, TheFirstSpeedShownIsMeasuredOverSecondsAfterTheFirstFlush) {
    constexpr double realRate = 3.3e6;
    constexpr std::uint64_t burst = 2'900'000;
    ASSERT_TRUE(worker->report(0));
    advance(0.21);
    ASSERT_TRUE(worker->report(burst));
    EXPECT_EQ(row().rate.toStdString(), "") << "the burst is no speed";
    const std::uint64_t lags[] = {300'000, 0, 120'000, 260'000, 40'000, 300'000};
    double elapsed = 0;
    std::optional<double> first;
    for (int step = 0; step < 24 && !first; ++step) {
        advance(0.25);
        elapsed += 0.25;
        const auto written = static_cast<std::uint64_t>(realRate * elapsed);
        ASSERT_TRUE(worker->report(burst + written - std::min(written, lags[step % std::size(lags)])));
        const TransferRowContent shown = row();
        if (!shown.rate.isEmpty()) {
            EXPECT_GE(elapsed, 3.0) << "a speed after " << elapsed << " s: " << shown.rate.toStdString();
            first = model->activity().at(job.id).bytesPerSecond;
            saveScreenshot("transfer-row-first-speed.png");
        }
    }
    ASSERT_TRUE(first) << "no speed shown within six seconds";
    EXPECT_NEAR(*first, realRate, realRate * 0.1);
}

// A line of 100 KB/s, whose data arrives in pieces of 64 KiB, each reported as it arrives while the first
// 2 MiB chunk is not durable yet: from the first piece on the row says what it downloads and shows the bytes
// received; from three seconds on, a speed and a time left at every refresh, however the refreshes fall
// between the pieces.
TEST_F(TransferRowProgress, ASlowLineShowsItsBytesAsTheyArriveAndASteadySpeed) {
    constexpr std::uint64_t piece = 65'536;
    constexpr double halfPiece = 0.32; // seconds
    ASSERT_TRUE(worker->perform([](const TransferJob& job, const DownloadProgressHandler& progress) {
        progress(DownloadProgress{0, "Preparing download", job.remoteVersion, std::nullopt, false});
    }));
    EXPECT_EQ(row().status.toStdString(), "Preparing download");
    double elapsed = 0;
    int refreshes = 0;
    int withSpeed = 0;
    for (std::uint64_t received = piece; elapsed < 15; received += piece) {
        advance(halfPiece);
        elapsed += halfPiece;
        ASSERT_TRUE(worker->receive(received, "/media/holiday-video.mov"));
        // One refresh just after the piece, one half way to the next.
        for (int half = 0; half < 2; ++half) {
            const TransferRowContent shown = row();
            EXPECT_EQ(shown.status.toStdString(), "/media/holiday-video.mov");
            EXPECT_TRUE(
                shown.bytes.startsWith(byteCountFormatter().string(received) + QStringLiteral(" of ")))
                << shown.bytes.toStdString() << " after " << received << " bytes";
            if (elapsed > 4.5) {
                ++refreshes;
                withSpeed += shown.rate == QStringLiteral("102 KB/s") ? 1 : 0;
                EXPECT_TRUE(shown.bytes.contains(QStringLiteral(" \u00B7 ")))
                    << "no time left at " << elapsed;
            }
            if (half == 0) {
                advance(halfPiece);
                elapsed += halfPiece;
            }
        }
    }
    EXPECT_GT(refreshes, 0);
    EXPECT_EQ(withSpeed, refreshes) << "the speed shown at every refresh once measured";
    EXPECT_EQ(model->coordinator()->queue().job(job.id)->durableByteCount, 0u) << "nothing durable yet";
    saveScreenshot("transfer-row-slow-line.png");
}

// A line so slow that a piece takes eight seconds: once two pieces measured it, the speed stays between
// pieces; a silence of several pieces' time is a stall, and drops it.
TEST_F(TransferRowProgress, AVerySlowLineKeepsItsSpeedBetweenPiecesUntilItStalls) {
    constexpr std::uint64_t piece = 65'536;
    ASSERT_TRUE(worker->receive(0, "/media/holiday-video.mov"));
    for (std::uint64_t n = 1; n <= 3; ++n) {
        advance(8);
        ASSERT_TRUE(worker->receive(n * piece, "/media/holiday-video.mov"));
    }
    // 64 KiB over each 8 s.
    const QString rate = byteCountFormatter().string(std::int64_t{8192}) + QStringLiteral("/s");
    EXPECT_EQ(row().rate, rate);
    advance(6);
    TransferRowContent shown = row();
    EXPECT_EQ(shown.rate, rate) << "six seconds without a piece is how this line goes";
    EXPECT_TRUE(shown.bytes.startsWith(byteCountFormatter().string(3 * piece) +
                                       QStringLiteral(" of 33.6 MB \u00B7 ")))
        << shown.bytes.toStdString();
    saveScreenshot("transfer-row-very-slow-line.png");
    advance(30);
    shown = row();
    EXPECT_EQ(shown.rate.toStdString(), "") << "half a minute without a piece is a stall";
    EXPECT_EQ(shown.bytes, byteCountFormatter().string(3 * piece) + QStringLiteral(" of 33.6 MB"));
}

// A connection cut half a second after 4 MiB were made durable, before the queue's own record of them: while
// the download waits to retry, its row shows the 4 MiB it keeps.
TEST_F(TransferRowProgress, ARetryShowsTheBytesTheCutDownloadKept) {
    ASSERT_TRUE(worker->report(0));
    advance(0.5);
    ASSERT_TRUE(worker->report(4 * mebibyte));
    ASSERT_TRUE(worker->fail(RemoteError::disconnected()));
    ASSERT_TRUE(testing::waitUntil([&] {
        const auto held = model->coordinator()->queue().job(job.id);
        return held && held->state.is(TransferState::Case::waitingToRetry);
    }));

    const TransferRowContent shown = row();
    EXPECT_TRUE(shown.status.startsWith(QStringLiteral("Connection lost \u00B7 retry in ")))
        << shown.status.toStdString();
    EXPECT_EQ(shown.bytes.toStdString(), "4.2 MB of 33.6 MB");
    EXPECT_EQ(shown.progress, 0.125);
    EXPECT_EQ(shown.rate.toStdString(), "");
    saveScreenshot("transfer-row-cut.png");
}

// A start that reads the bytes an earlier attempt kept says so, and how far it got, while the bytes it
// keeps stand still; once its reports no longer carry the reading, the row shows what the download does.
TEST_F(TransferRowProgress, WhileTheKeptBytesAreReadTheRowSaysSoAndHowFar) {
    const auto checking = [&](std::uint64_t checked) {
        return worker->perform([=](const TransferJob& running, const DownloadProgressHandler& progress) {
            DownloadProgress report{8 * mebibyte, "Preparing download", running.remoteVersion, std::nullopt,
                                    false};
            report.checking = DownloadCheck{checked, 8 * mebibyte};
            progress(report);
        });
    };
    ASSERT_TRUE(checking(0));
    TransferRowContent shown = row();
    EXPECT_EQ(shown.status.toStdString(), "Checking what was downloaded \u00B7 0%");
    EXPECT_EQ(shown.bytes.toStdString(), "8.4 MB of 33.6 MB");
    advance(1);
    ASSERT_TRUE(checking(3 * mebibyte + 1));
    shown = row();
    EXPECT_EQ(shown.status.toStdString(), "Checking what was downloaded \u00B7 37%");
    EXPECT_EQ(shown.rate.toStdString(), "") << "nothing arrives while the kept bytes are read";
    saveScreenshot("transfer-row-checking.png");

    advance(1);
    ASSERT_TRUE(worker->receive(9 * mebibyte, "/media/holiday-video.mov"));
    shown = row();
    EXPECT_EQ(shown.status.toStdString(), "/media/holiday-video.mov");
}

// The same over a folder of a thousand files, whose size is known only once every folder in it is listed.
class FolderRowProgress : public TransferRowProgress {
protected:
    FolderRowProgress() {
        job = TransferJob::make(instance.id, "/media/thousand", testing::makeDestination("thousand"),
                                std::nullopt, RemoteEntryKind::directory);
    }
    bool report(std::uint64_t durable, std::string phase, std::optional<RemoteFileVersion> version,
                DownloadFileCounts files) {
        return worker->perform([=](const TransferJob&, const DownloadProgressHandler& progress) {
            progress(DownloadProgress{durable, phase, version, std::nullopt, false, files});
        });
    }
    bool prepare(std::string phase, DownloadPreparation preparation) {
        return worker->perform([=](const TransferJob&, const DownloadProgressHandler& progress) {
            DownloadProgress report{0, phase, std::nullopt, std::nullopt, false, DownloadFileCounts{}};
            report.preparation = preparation;
            progress(report);
        });
    }
};

// While its listings run the row counts the items found, never "0 of 0 files" (an empty folder's words);
// while its folders are made, how many of how many; then the files as their bytes come.
TEST_F(FolderRowProgress, CountsWhatThePreparationFindsAndMakes) {
    using Step = DownloadPreparation::Step;
    ASSERT_TRUE(prepare("Reading /media/thousand", {Step::listing, 0}));
    TransferRowContent shown = row();
    EXPECT_EQ(shown.status.toStdString(), "Reading /media/thousand");
    EXPECT_EQ(shown.bytes.toStdString(), "") << "nothing found yet is no empty folder";
    ASSERT_TRUE(prepare("Reading /media/thousand/b", {Step::listing, 240}));
    shown = row();
    EXPECT_EQ(shown.status.toStdString(), "Reading /media/thousand/b");
    EXPECT_EQ(shown.bytes.toStdString(), "240 items found");
    saveScreenshot("transfer-row-folder-found.png");

    ASSERT_TRUE(prepare("Preparing download", {Step::making, 14, 1030}));
    shown = row();
    EXPECT_EQ(shown.status.toStdString(), "Preparing download");
    EXPECT_EQ(shown.bytes.toStdString(), "14 of 1,030 items made");
    saveScreenshot("transfer-row-folder-making.png");

    advance(1);
    ASSERT_TRUE(
        report(40'000, "/media/thousand/a/f0001", RemoteFileVersion{4'000'000, std::nullopt}, {1, 1000}));
    shown = row();
    EXPECT_EQ(shown.bytes.toStdString(), "1 of 1,000 files \u00B7 40 KB of 4 MB");
}

// Files are fetched while folders are still being listed (a resumed download lists what it had not yet
// listed, beside the files it had): the row counts the files and bytes done from the first report that
// has them, and once the folder's size is known, the bar and the bytes of the total too.
TEST_F(FolderRowProgress, CountsFilesAndBytesWhileListingAndFetching) {
    ASSERT_TRUE(report(0, "Reading /media/thousand", std::nullopt, {0, 0}));
    TransferRowContent shown = row();
    EXPECT_EQ(shown.status.toStdString(), "Reading /media/thousand");
    EXPECT_EQ(shown.bytes.toStdString(), "0 of 0 files \u00B7 0 bytes");
    advance(1);
    ASSERT_TRUE(report(1'500'000, "Reading /media/thousand/b", std::nullopt, {362, 640}));
    shown = row();
    EXPECT_EQ(shown.status.toStdString(), "Reading /media/thousand/b");
    EXPECT_EQ(shown.bytes.toStdString(), "362 of 640 files \u00B7 1.5 MB");
    EXPECT_FALSE(shown.progress) << "no bar before the size is known";
    saveScreenshot("transfer-row-folder-listing.png");

    advance(1);
    ASSERT_TRUE(report(2'000'000, "/media/thousand/b/f0673", RemoteFileVersion{4'000'000, std::nullopt},
                       {673, 1000}));
    shown = row();
    EXPECT_EQ(shown.bytes.toStdString(), "673 of 1,000 files \u00B7 2 MB of 4 MB");
    EXPECT_EQ(shown.progress, 0.5) << "the size is recorded as soon as it is known";
    saveScreenshot("transfer-row-folder-fetching.png");
}

} // namespace
} // namespace quillmere
