#include "Quillmere/ModelWiring.h"
#include "QuillmereTransfers/TransferTestFixtures.h"
#include "support/ui/ModelTestServices.h"
#include "support/ui/QuillmereModelTestAccess.h"
#include "support/ui/RunTask.h"

#include <QMainWindow>
#include <gtest/gtest.h>
#include <stdexcept>

namespace quillmere {
namespace {

using testing::runPosted;
using testing::runToEnd;
using Access = QuillmereModelTestAccess;

bool logged(const testing::LogRecorder& log, std::string_view message) {
    for (const auto& record : log.records()) {
        if (record.message == message) {
            return true;
        }
    }
    return false;
}

TEST(ModelWiring, StartsTheModelAndHandsItWakes) {
    testing::ModelTestServices fakes;
    QuillmereModel model(fakes.services());
    const ModelLifecycle lifecycle = modelLifecycle(model, {});

    runToEnd(lifecycle.start());
    EXPECT_TRUE(model.hasStarted());
    lifecycle.networkChanged();
    EXPECT_TRUE(logged(*fakes.log, "Network path/wake change received"));
    runToEnd(model.shutdown());
}

TEST(ModelWiring, ShutdownFlushesTheDefaultsOffTheMainThreadOnlyAfterTheModelHasShutDown) {
    struct Row {
        const char* name;
        bool flushFails;
    };
    for (const Row& row : {Row{"flush succeeds", false}, Row{"flush fails", true}}) {
        SCOPED_TRACE(row.name);
        testing::ModelTestServices fakes;
        QuillmereModel model(fakes.services());
        int flushes = 0;
        bool shutDownFirst = false;
        bool offMainThread = false;
        const ModelLifecycle lifecycle = modelLifecycle(model, [&] {
            ++flushes;
            shutDownFirst = model.didShutDown() && logged(*fakes.log, "Application shutdown complete");
            offMainThread = !isMainThread();
            if (row.flushFails) {
                throw std::runtime_error("disk full");
            }
        });
        runToEnd(lifecycle.start());

        EXPECT_NO_THROW(runToEnd(lifecycle.shutdown()));
        EXPECT_EQ(flushes, 1);
        EXPECT_TRUE(shutDownFirst) << "the model's last steps may still change a default";
        EXPECT_TRUE(offMainThread);
    }
}

// The shell without a tray over the real model: closing the last window quits unless work is outstanding,
// and then quits at the first publication without it.
TEST(ModelWiring, TheLastWindowClosedQuitsOnlyOnceNothingIsOutstanding) {
    const ConnectionInstance instance = testing::makeInstance();
    const TransferJob job = testing::makeJob(instance.id);
    const auto withState = [&](std::optional<TransferState> state) {
        TransferQueueSnapshot snapshot = TransferQueueSnapshot::empty();
        snapshot.instances = {instance};
        if (state) {
            TransferJob changed = job;
            changed.state = *state;
            snapshot.jobs = {changed};
        }
        return snapshot;
    };
    struct Row {
        const char* name;
        std::optional<TransferState> state;
        bool promiseWaited;
        bool waits;
    };
    const Row rows[] = {
        {"no jobs", std::nullopt, false, false},
        {"a paused job", TransferState::paused(), false, false},
        {"a job needing attention", TransferState::needsAttention(TransferIssue::diskFull), false, false},
        {"a queued job", TransferState::queued(), false, true},
        {"a job waiting to retry", TransferState::waitingToRetry(Date{0}, RetryReason::connectionLost), false,
         true},
        {"a promised download waited for", std::nullopt, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testing::ModelTestServices fakes;
        QuillmereModel model(fakes.services());
        Access::setTransfers(model, withState(row.state));
        if (row.promiseWaited) {
            Access::addPromiseWaiter(model, UUID::random(),
                                     PromiseWaiter{job.id, std::make_shared<Continuation<URL>>(), {}});
        }

        int exits = 0;
        QuillmereApplicationDelegate::Options options;
        options.model = modelLifecycle(model, {});
        options.sleeper = model.sleeper();
        options.exit = {[&] { ++exits; },
                        [&] {
                            ++exits;
                        }};
        QuillmereApplicationDelegate delegate(std::move(options));
        delegate.windows().setConnectionWindowFactory([](const UUID&) { return new QMainWindow(); });
        QObject::connect(&model, &QuillmereModel::transfersChanged, &delegate,
                         &QuillmereApplicationDelegate::publicationChanged);
        delegate.windows().openNewConnectionWindow();
        delegate.windows().lastActiveWindow()->close();
        runPosted();

        EXPECT_EQ(delegate.isWaitingForIdle(), row.waits);
        EXPECT_EQ(delegate.quitController().isQuitting(), !row.waits);
        if (row.waits) {
            Access::setTransfers(model, withState(TransferState::completed(URL::fileURL("/tmp/report.pdf"))));
            if (row.promiseWaited) {
                EXPECT_FALSE(delegate.quitController().isQuitting()) << "the promise is still waited for";
                // The refresh resolves it; the next publication finds nothing outstanding.
                model.resolvePromiseWaiters(model.clock()->continuousNow());
                delegate.publicationChanged();
            }
        }
        ASSERT_TRUE(testing::waitUntil([&] { return exits == 1; }));
        EXPECT_TRUE(model.didShutDown());
    }
}

} // namespace
} // namespace quillmere
