/*
 * Tests how the application's shell is joined to a real QuillmereModel whose services are fakes:
 * starting, passing on network changes, shutting down with a flush of the defaults, and quitting
 * once the last window is closed. The quitting tests share a shell without a tray that counts
 * exits instead of ending the process. They close its last window, check whether it waits, then
 * finish the outstanding work and expect exactly one exit. Coroutines are driven with runToEnd,
 * and effects that arrive later are awaited with waitUntil.
 */
#include "Quillmere/ModelWiring.h"
#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "support/FakeWorker.h"
#include "support/InMemoryTransferQueueStore.h"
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

// Compares the whole message, so a record that merely contains the text does not count.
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
    // The call returns nothing to check, so the model's log record is the evidence that the change
    // reached it.
    lifecycle.networkChanged();
    EXPECT_TRUE(logged(*fakes.log, "Network path/wake change received"));
    runToEnd(model.shutdown());
}

TEST(ModelWiring, ShutdownFlushesTheDefaultsOffTheMainThreadOnlyAfterTheModelHasShutDown) {
    struct Row {
        const char* name;
        bool flushFails;
    };
    // Each row gets its own model and counters, since a model that has shut down cannot show the
    // order a second time.
    for (const Row& row : {Row{"flush succeeds", false}, Row{"flush fails", true}}) {
        SCOPED_TRACE(row.name);
        testing::ModelTestServices fakes;
        QuillmereModel model(fakes.services());
        int flushes = 0;
        bool shutDownFirst = false;
        bool offMainThread = false;
        // The order and the thread can be observed only from inside the flush, so the callback
        // records them in locals that are checked once the shutdown has ended.
        const ModelLifecycle lifecycle = modelLifecycle(model, [&] {
            ++flushes;
            shutDownFirst = model.didShutDown() && logged(*fakes.log, "Application shutdown complete");
            offMainThread = !isMainThread();
            // Thrown after the observations are stored, so the failing row checks the same facts
            // as the succeeding one.
            if (row.flushFails) {
                throw std::runtime_error("disk full");
            }
        });
        runToEnd(lifecycle.start());

        // The flush's exception must not come out of the shutdown task, and the count of 1 below
        // shows that a failed flush is not repeated.
        EXPECT_NO_THROW(runToEnd(lifecycle.shutdown()));
        EXPECT_EQ(flushes, 1);
        EXPECT_TRUE(shutDownFirst) << "the model's last steps may still change a default";
        EXPECT_TRUE(offMainThread);
    }
}

// The shell of a desktop without a tray, over `model` as the application wires it, counting the process's
// ends.
struct ShellWithoutTray {
    int exits = 0;
    std::unique_ptr<QuillmereApplicationDelegate> delegate;

    explicit ShellWithoutTray(QuillmereModel& model) {
        QuillmereApplicationDelegate::Options options;
        options.model = modelLifecycle(model, {});
        options.sleeper = model.sleeper();
        // Both ways of ending the process raise the same counter, so a test sees an end whichever
        // of them is used, and a second end would show as 2.
        options.exit = {[this] { ++exits; },
                        [this] {
                            ++exits;
                        }};
        delegate = std::make_unique<QuillmereApplicationDelegate>(std::move(options));
        delegate->windows().setConnectionWindowFactory([](const UUID&) { return new QMainWindow(); });
        quitWhenIdle(model, *delegate);
    }
    // The exit callbacks capture `this`; a copy would leave them counting in the original object.
    ShellWithoutTray(const ShellWithoutTray&) = delete;
    ShellWithoutTray& operator=(const ShellWithoutTray&) = delete;

    // Opens a window first, because the shell starts with none and it is the closing of one that
    // sets off the decision to quit. The posted events are then run so that their effects are
    // visible to the caller.
    void closeTheLastWindow() {
        delegate->windows().openNewConnectionWindow();
        delegate->windows().lastActiveWindow()->close();
        runPosted();
    }
};

// The shell without a tray over the real model: closing the last window quits unless work is outstanding,
// and then quits at the first publication without it.
TEST(ModelWiring, TheLastWindowClosedQuitsOnlyOnceNothingIsOutstanding) {
    const ConnectionInstance instance = testing::makeInstance();
    const TransferJob job = testing::makeJob(instance.id);
    // Builds a snapshot with the one instance and, if a state is given, the one job in that state.
    // Without a state the queue has no jobs at all.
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
        // Whether closing the last window must wait. The paused job and the one needing attention
        // do not hold the process, while the queued job and the one waiting to retry do.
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
        // This row's snapshot has no jobs, so the waiter alone must keep the process from
        // quitting.
        if (row.promiseWaited) {
            Access::addPromiseWaiter(model, UUID::random(),
                                     PromiseWaiter{job.id, std::make_shared<Continuation<URL>>(), {}});
        }

        // Declared after the model, so the shell is destroyed first and does not outlive what it
        // is wired to.
        ShellWithoutTray shell(model);
        QuillmereApplicationDelegate& delegate = *shell.delegate;
        const int& exits = shell.exits;
        shell.closeTheLastWindow();

        // The two are opposites in each row: the shell either waits for idle or has begun to quit.
        EXPECT_EQ(delegate.isWaitingForIdle(), row.waits);
        EXPECT_EQ(delegate.quitController().isQuitting(), !row.waits);
        if (row.waits) {
            // Publishes the job as completed, which ends the outstanding work in the job rows. In
            // the promise row the waiter is still registered, so quitting must not have begun yet.
            Access::setTransfers(model, withState(TransferState::completed(URL::fileURL("/tmp/report.pdf"))));
            if (row.promiseWaited) {
                EXPECT_FALSE(delegate.quitController().isQuitting()) << "the promise is still waited for";
                // The refresh resolves it after the publication; its going is enough.
                model.resolvePromiseWaiters(model.clock()->continuousNow());
            }
        }
        // Reached by the rows that quit at once and by those that waited. The shutdown is
        // asynchronous, so the exit is awaited, and by then the model must have shut down.
        ASSERT_TRUE(testing::waitUntil([&] { return exits == 1; }));
        EXPECT_TRUE(model.didShutDown());
    }
}

// The last download and the promised file a drop target waits for end in one refresh of the real model: the
// refresh publishes the completed job while its waiter is still there, and resolves the waiter only then,
// with nothing published after it. The process, with no window and no tray, quits all the same.
TEST(ModelWiring, ADownloadAndItsPromiseEndingInOneRefreshQuitAProcessWithoutWindows) {
    const ConnectionInstance instance = testing::makeInstance();
    const TransferJob job = testing::makeJob(instance.id);
    TransferQueueSnapshot stored = TransferQueueSnapshot::empty();
    stored.instances = {instance};
    stored.jobs = {job};
    testing::ModelTestServices fakes;
    const auto worker = std::make_shared<testing::FakeWorker>();
    QuillmereModel::Services services = fakes.services();
    // The store and the worker are replaced before the model is built from the services, so that
    // it starts with the stored job and runs it on a worker the test controls.
    services.queueStore = std::make_shared<testing::InMemoryTransferQueueStore>(stored);
    services.worker = worker;
    QuillmereModel model(std::move(services));
    runToEnd(model.start());
    // The job must be running before the test can let it succeed.
    ASSERT_TRUE(worker->waitRunning(job.id));
    // The waiter is registered by the time the call returns, although the task is not awaited
    // until the end of the test; the next check relies on that.
    QCoro::Task<URL> promise = model.awaitPromisedDownload(job.id, {});
    ASSERT_EQ(model.promiseWaiters().size(), 1u);

    ShellWithoutTray shell(model);
    shell.closeTheLastWindow();
    ASSERT_TRUE(shell.delegate->isWaitingForIdle());

    worker->succeed(job.id);
    // Waits until the coordinator's own queue holds the completion, so the refresh that follows
    // has it to publish.
    ASSERT_TRUE(testing::waitUntil([&] {
        const auto held = model.coordinator()->queue().job(job.id);
        return held && held->state.is(TransferState::Case::completed);
    }));
    runToEnd(model.refresh());

    // A refresh that the start began may be the one that publishes the completion; either way, no later
    // publication comes.
    ASSERT_TRUE(testing::waitUntil([&] { return shell.exits == 1; }));
    EXPECT_TRUE(model.didShutDown());
    EXPECT_TRUE(model.promiseWaiters().empty());
    // Quitting must not cost the drop target its answer: the promise still yields the job's
    // destination file.
    EXPECT_EQ(runToEnd(std::move(promise)),
              job.destination.directory.appendingPathComponent(job.destination.preferredFileName));
}

} // namespace
} // namespace quillmere
