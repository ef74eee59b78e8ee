/*
 * Checks how UpdateModel stands between an updater backend and the application: a failed start,
 * the preference in both directions, checks on request and a relaunch held back for downloads. The
 * fake backend records what the model asks of it, and the fixture plays the application's side
 * with a download flag, a scripted alert answer and a sleeper the test advances. The model starts
 * the backend while it is constructed, so a start failure must be set before that. Several tests
 * call the model from a second thread, as an updater may, and then let the main thread run to see
 * the effect.
 */
#include "QuillmereUI/Settings/UpdateModel.h"
#include "support/LogRecorder.h"
#include "support/ui/FakeSleeper.h"
#include "support/ui/RunTask.h"

#include <QSignalSpy>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

namespace quillmere {
namespace {

using testing::FakeSleeper;
using testing::LogRecorder;
using testing::runPosted;
using testing::runToEnd;
using testing::waitUntil;

// The updater as the model sees it: its preference, whether it can check, and what the model asked of it.
class FakeUpdaterBackend final : public UpdaterBackend {
public:
    // When set, start() throws before it stores the delegate, so the delegate stays null.
    std::optional<std::string> startFailure;
    // Atomic because one test writes it from a second thread.
    std::atomic<bool> preference{true};
    bool canCheck = true;
    int checks = 0;
    // Takes every write, including one that repeats the value, so a needless write by the model
    // shows up. A test that changes the preference directly leaves it untouched.
    std::vector<bool> preferenceWrites;
    std::function<void(bool)> observer;
    // Not owned; it points to the model passed to start() and must not be used after that model is
    // gone.
    UpdaterDelegate* delegate = nullptr;

    void start(UpdaterDelegate& updaterDelegate) override {
        if (startFailure) {
            throw std::runtime_error(*startFailure);
        }
        delegate = &updaterDelegate;
    }
    bool automaticallyChecksForUpdates() const override { return preference; }
    void setAutomaticallyChecksForUpdates(bool value) override {
        preferenceWrites.push_back(value);
        preference = value;
    }
    void observeAutomaticallyChecks(std::function<void(bool)> newObserver) override {
        observer = std::move(newObserver);
    }
    bool canCheckForUpdates() const override { return canCheck; }
    void checkForUpdates() override { ++checks; }
};

struct UpdateFixture {
    std::shared_ptr<FakeUpdaterBackend> backend = std::make_shared<FakeUpdaterBackend>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Built from the clock, so the clock must stay declared above it.
    std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>(clock);
    std::shared_ptr<LogRecorder> log = LogRecorder::make();
    bool downloading = false;
    int broughtToFront = 0;
    std::vector<UpdateModel::Alert> alerts;
    // The index of the button the alert reports as pressed: for the install question 0 is "Install
    // Now" and 1 is "Install After Downloads".
    int answer = 0;

    // The callbacks capture this fixture by pointer, so it has to outlive the model. They read the
    // flag and the answer at the time of the call, which lets a test change them after the model
    // is built.
    UpdateModel::Services services() {
        return {backend,
                [this] { return downloading; },
                [this] { ++broughtToFront; },
                [this](UpdateModel::Alert alert) -> QCoro::Task<int> {
                    alerts.push_back(std::move(alert));
                    co_return answer;
                },
                sleeper,
                log};
    }
};

TEST(UpdateModel, AFailedStartIsKeptForGood) {
    UpdateFixture fixture;
    fixture.backend->startFailure = "no feed";
    UpdateModel model(fixture.services());

    EXPECT_EQ(model.startupError(), std::string(UpdateModel::startupErrorText));
    // The fake's own preference is true, so false here shows that the model does not take the
    // value from a backend that failed to start.
    EXPECT_FALSE(model.automaticallyChecks());
    const auto errors = fixture.log->messages(LogLevel::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Software updater failed to start; ")) << errors[0];

    // The model still accepts a new value for itself, but does not pass it on to the backend.
    model.setAutomaticallyChecks(true);
    EXPECT_TRUE(model.automaticallyChecks());
    EXPECT_TRUE(fixture.backend->preferenceWrites.empty());

    // After a failed start a check ends in an alert with the kept error, and the backend is not
    // asked.
    model.checkForUpdates();
    runPosted();
    EXPECT_EQ(fixture.broughtToFront, 1);
    ASSERT_EQ(fixture.alerts.size(), 1u);
    EXPECT_EQ(fixture.alerts[0].message, "Quillmere Updates");
    EXPECT_EQ(fixture.alerts[0].informativeText, QString::fromUtf8(UpdateModel::startupErrorText.data()));
    EXPECT_EQ(fixture.backend->checks, 0);
}

TEST(UpdateModel, StartsWithTheUpdatersPreferenceAndPushesOnlyChanges) {
    UpdateFixture fixture;
    UpdateModel model(fixture.services());
    EXPECT_FALSE(model.startupError());
    EXPECT_TRUE(model.automaticallyChecks());
    // The starting value is read from the backend and not written back, hence the empty list of
    // writes below.
    EXPECT_EQ(fixture.log->messages(LogLevel::notice, "Software updater started"),
              std::vector<std::string>{"Software updater started automaticallyChecks=true"});
    EXPECT_TRUE(fixture.backend->preferenceWrites.empty());

    QSignalSpy changed(&model, &UpdateControls::automaticallyChecksChanged);
    model.setAutomaticallyChecks(false);
    // Repeats the current value, so the three calls give two writes, false and then true, and two
    // signals.
    model.setAutomaticallyChecks(false);
    model.setAutomaticallyChecks(true);
    EXPECT_EQ(fixture.backend->preferenceWrites, (std::vector<bool>{false, true}));
    EXPECT_EQ(changed.count(), 2);
}

TEST(UpdateModel, TheUpdatersOwnChangeArrivesOnTheMainThread) {
    UpdateFixture fixture;
    UpdateModel model(fixture.services());
    ASSERT_TRUE(fixture.backend->observer);
    QThread* signalled = nullptr;
    // A direct connection runs the lambda on the thread that emits, so it records where the signal
    // came from. A queued one would run on the model's thread and hide an emission from the wrong
    // thread.
    QObject::connect(
        &model, &UpdateControls::automaticallyChecksChanged, &model,
        [&] { signalled = QThread::currentThread(); }, Qt::DirectConnection);

    std::thread updaterThread([&] {
        fixture.backend->preference = false;
        fixture.backend->observer(false);
    });
    // After the join the observer has returned, yet the model must still hold the old value: the
    // change is only handed over and takes effect when the main thread handles it.
    updaterThread.join();
    EXPECT_TRUE(model.automaticallyChecks()) << "not before the main thread runs";

    ASSERT_TRUE(waitUntil([&] { return !model.automaticallyChecks(); }));
    EXPECT_EQ(signalled, QThread::currentThread());
    EXPECT_TRUE(fixture.backend->preferenceWrites.empty()) << "the updater holds the value already";
}

// The application comes to the front in both cases; after that either the backend is asked or one
// alert gives the reason, never both.
TEST(UpdateModel, ChecksOrSaysWhyNot) {
    struct Case {
        const char* name;
        bool canCheck;
        int checks;
        std::optional<QString> alert;
        // The number of "Update check requested" lines, which are logged only when the check
        // really goes to the backend.
        std::size_t requestLines;
    };
    const Case cases[] = {
        {"can check", true, 1, std::nullopt, 1},
        {"a check is under way", false, 0,
         QStringLiteral("An update check is already in progress. Look for the open update window."), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateFixture fixture;
        fixture.backend->canCheck = c.canCheck;
        UpdateModel model(fixture.services());
        model.checkForUpdates();
        runPosted();
        EXPECT_EQ(fixture.broughtToFront, 1);
        EXPECT_EQ(fixture.backend->checks, c.checks);
        EXPECT_EQ(fixture.alerts.size(), c.alert ? 1u : 0u);
        // The second condition keeps a missing alert a plain test failure instead of a read past
        // the end of the vector.
        if (c.alert && !fixture.alerts.empty()) {
            EXPECT_EQ(fixture.alerts[0].message, "Quillmere Updates");
            EXPECT_EQ(fixture.alerts[0].informativeText, *c.alert);
            EXPECT_EQ(fixture.alerts[0].buttons.size(), 1);
        }
        EXPECT_EQ(fixture.log->messages(LogLevel::info, "Update check requested").size(), c.requestLines);
    }
}

TEST(UpdateModel, RelaunchWithoutDownloadsInstallsAtOnce) {
    UpdateFixture fixture;
    UpdateModel model(fixture.services());
    // Atomic, so that the count is sound whichever thread runs the callback.
    std::atomic<int> installs = 0;
    bool postponed = false;
    std::thread updaterThread(
        [&] { postponed = fixture.backend->delegate->postponeRelaunch([&] { ++installs; }); });
    updaterThread.join();
    // True means that the relaunch is postponed and the model now has to run the callback itself,
    // even when there is nothing to wait for.
    EXPECT_TRUE(postponed);
    ASSERT_TRUE(waitUntil([&] { return installs == 1; }));
    EXPECT_TRUE(fixture.alerts.empty());
    EXPECT_EQ(fixture.broughtToFront, 0);
    // Without downloads there is no question to ask, so this path leaves no alert and no install
    // line in the log.
    EXPECT_EQ(fixture.log->messages(LogLevel::notice, "Install").size(), 0u);
    EXPECT_EQ(fixture.log->messages(LogLevel::notice, "Update installation").size(), 0u);
}

TEST(UpdateModel, InstallNowGoesAheadWithDownloads) {
    UpdateFixture fixture;
    fixture.downloading = true;
    fixture.answer = 0;
    UpdateModel model(fixture.services());
    // Runs the decision directly, without the delegate, so its end can be awaited here. Answer 0
    // lets it finish while downloads are still running and without a single sleep.
    runToEnd(model.waitForDownloadsIfAsked());
    ASSERT_EQ(fixture.alerts.size(), 1u);
    EXPECT_EQ(fixture.alerts[0].message, "Install the update now?");
    EXPECT_EQ(fixture.alerts[0].buttons, (QStringList{"Install Now", "Install After Downloads"}));
    EXPECT_EQ(fixture.broughtToFront, 1);
    EXPECT_EQ(fixture.log->messages(LogLevel::notice, "Installing"),
              std::vector<std::string>{
                  "Installing the update with downloads in progress; they resume after the restart"});
    EXPECT_TRUE(fixture.sleeper->requested().empty());
}

TEST(UpdateModel, InstallAfterDownloadsWaitsForTheFirstSleepAfterTheyEnd) {
    UpdateFixture fixture;
    fixture.downloading = true;
    fixture.answer = 1;
    UpdateModel model(fixture.services());
    std::atomic<int> installs = 0;
    fixture.backend->delegate->postponeRelaunch([&] { ++installs; });

    // The model must already be asleep before time is advanced, so that the advance ends this
    // sleep.
    ASSERT_TRUE(waitUntil([&] { return fixture.sleeper->sleeping() == 1; }));
    EXPECT_EQ(fixture.log->messages(LogLevel::notice, "Update installation waits"),
              std::vector<std::string>{"Update installation waits for the downloads in progress"});
    fixture.sleeper->advance(std::chrono::seconds(1));
    // The downloads still run when the first second is over, so the model asks for a second sleep.
    // Waiting for both conditions makes sure it has settled there before the install count is
    // read.
    ASSERT_TRUE(waitUntil(
        [&] { return fixture.sleeper->requested().size() == 2 && fixture.sleeper->sleeping() == 1; }));
    EXPECT_EQ(installs, 0);

    // Clearing the flag wakes nobody: the model looks at it again only when its current sleep
    // ends, so an install can follow the last download by up to one second.
    fixture.downloading = false;
    EXPECT_EQ(installs, 0) << "not before the sleep ends";
    fixture.sleeper->advance(std::chrono::seconds(1));
    ASSERT_TRUE(waitUntil([&] { return installs == 1; }));
    // One second with downloads running and one in which they ended make exactly two requests.
    EXPECT_EQ(fixture.sleeper->requested(),
              (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1), std::chrono::seconds(1)}));
    EXPECT_EQ(fixture.log->messages(LogLevel::notice, "Downloads finished"),
              std::vector<std::string>{"Downloads finished; installing the update"});
}

TEST(UpdateModel, AnAbortedCheckIsLogged) {
    UpdateFixture fixture;
    UpdateModel model(fixture.services());
    std::thread updaterThread(
        [&] { fixture.backend->delegate->updateCheckAborted("UpdaterErrorDomain", 1001); });
    updaterThread.join();
    // The call comes from a second thread and its log line may appear only once the main thread
    // runs, so the test waits for it. The domain and the code are joined into one line, and the
    // user is not shown an alert.
    ASSERT_TRUE(
        waitUntil([&] { return !fixture.log->messages(LogLevel::info, "Software updater ended").empty(); }));
    EXPECT_EQ(fixture.log->messages(LogLevel::info, "Software updater ended"),
              std::vector<std::string>{"Software updater ended an update check: UpdaterErrorDomain 1001"});
    EXPECT_TRUE(fixture.alerts.empty());
}

} // namespace
} // namespace quillmere
