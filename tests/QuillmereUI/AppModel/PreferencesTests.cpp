/*
 * Checks how the model reads its preferences, stores changes and passes them on to the keep-awake
 * hold, the finish sound and the notification permission. Each test builds a model over fake
 * services, calls the setters and reads the effects back from the same fakes. Some effects come
 * later than the setter: the permission question needs the posted events to run, and the hold
 * changes at the coordinator's next tick.
 */
#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "support/FakeWorker.h"
#include "support/ui/ModelTestServices.h"
#include "support/ui/RunTask.h"

#include <QSignalSpy>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace quillmere {
namespace {

using testing::ModelTestServices;
using testing::runPosted;

TEST(QuillmereModelPreferences, AbsentAndWrongTypedKeysGiveTheDefaults) {
    struct Case {
        const char* name;
        std::map<std::string, UserDefaultsValue> stored;
        bool keepAwake;
        bool notify;
        bool play;
        std::string sound;
    };
    // The wrongly typed values are those a lenient conversion would read as off: the text "false",
    // the integer 0 and 0.0. All three must still give true, and a boolean as the sound name must
    // give "complete".
    const Case cases[] = {
        {"none", {}, true, true, true, "complete"},
        {"stored",
         {{"keepAwake", false},
          {"notifyWhenFinished", false},
          {"playSoundWhenFinished", false},
          {"finishSound", std::string("bell")}},
         false,
         false,
         false,
         "bell"},
        {"wrong types",
         {{"keepAwake", std::string("false")},
          {"notifyWhenFinished", std::int64_t{0}},
          {"playSoundWhenFinished", 0.0},
          {"finishSound", false}},
         true,
         true,
         true,
         "complete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelTestServices fakes;
        for (const auto& [key, value] : c.stored) {
            fakes.defaults->set(key, value);
        }
        const QuillmereModel model(fakes.services());
        EXPECT_EQ(model.keepAwake(), c.keepAwake);
        EXPECT_EQ(model.notifyWhenFinished(), c.notify);
        EXPECT_EQ(model.playSoundWhenFinished(), c.play);
        EXPECT_EQ(model.finishSound().name, c.sound);
        EXPECT_TRUE(fakes.alerts->calls().empty()) << "reading runs no after-set step";
    }
}

// The setting acts on the hold only inside tick(), so each change is followed by a tick before the
// new state of the hold is expected.
TEST(QuillmereModelPreferences, KeepAwakeReachesTheCoordinator) {
    ModelTestServices fakes;
    auto services = fakes.services();
    const auto worker = std::make_shared<testing::FakeWorker>();
    services.worker = worker;
    QuillmereModel model(services);
    TransferCoordinator& coordinator = *model.coordinator();
    const auto instance = testing::makeInstance(1);
    coordinator.queue().addInstance(instance);
    TransferJob job = testing::makeJob(instance.id);
    // The job needs a real folder to go to, and its instance is already in the queue under the id
    // the job names.
    std::filesystem::create_directory(fakes.dataFolder() / "Downloads");
    job.destination = DownloadDestination{URL::fileURL((fakes.dataFolder() / "Downloads").string(), true),
                                          std::nullopt, "report.pdf"};
    coordinator.enqueue({job});
    coordinator.tick();
    // The job has to be running from here on. The hold can then end only through the setting, not
    // because the work ran out.
    ASSERT_TRUE(worker->waitRunning(job.id));
    ASSERT_TRUE(fakes.keepAwake->held());

    QSignalSpy changed(&model, &QuillmereModel::keepAwakeChanged);
    model.setKeepAwake(false);
    // Running the posted events first shows that no deferred step of the setter drops the hold
    // early.
    runPosted();
    EXPECT_TRUE(fakes.keepAwake->held()) << "the hold ends at the next pass";
    coordinator.tick();
    EXPECT_FALSE(fakes.keepAwake->held());
    EXPECT_EQ(fakes.defaults->boolValue("keepAwake"), false);

    model.setKeepAwake(false);
    EXPECT_EQ(changed.count(), 1) << "the same value is no change";
    model.setKeepAwake(true);
    runPosted();
    coordinator.tick();
    EXPECT_TRUE(fakes.keepAwake->held());
    EXPECT_EQ(changed.count(), 2);
}

// "bell" differs from the default "complete", so the first call is a change and plays. The second
// finds the value in place: still one play and one signal.
TEST(QuillmereModelPreferences, ANewFinishSoundPlaysOnceTheSameNever) {
    ModelTestServices fakes;
    QuillmereModel model(fakes.services());
    QSignalSpy changed(&model, &QuillmereModel::finishSoundChanged);

    model.setFinishSound(AlertSound{"bell"});
    model.setFinishSound(AlertSound{"bell"});
    EXPECT_EQ(fakes.alerts->calls(), std::vector<std::string>{"play bell"});
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(fakes.defaults->stringValue("finishSound"), "bell");

    model.setPlaySoundWhenFinished(false);
    EXPECT_EQ(fakes.defaults->boolValue("playSoundWhenFinished"), false);
    EXPECT_EQ(fakes.alerts->calls().size(), 1u) << "switching the sound off plays nothing";
}

TEST(QuillmereModelPreferences, NotifyingAsksForPermissionEachTimeItIsTurnedOn) {
    ModelTestServices fakes;
    // Both later answers are this same status, so the first one changes what the model holds and
    // the second does not.
    fakes.alerts->status = NotificationAuthorization::denied;
    QuillmereModel model(fakes.services());
    QSignalSpy statusChanged(&model, &QuillmereModel::notificationStatusChanged);

    // Notifying is on by default, so this call changes no value and must ask all the same.
    model.setNotifyWhenFinished(true);
    EXPECT_EQ(fakes.alerts->authorizationRequests(), 0) << "the question is a task of its own";
    runPosted();
    EXPECT_EQ(fakes.alerts->authorizationRequests(), 1);
    EXPECT_EQ(model.notificationStatus(), NotificationAuthorization::denied);

    model.setNotifyWhenFinished(false);
    runPosted();
    EXPECT_EQ(fakes.alerts->authorizationRequests(), 1);
    EXPECT_EQ(fakes.defaults->boolValue("notifyWhenFinished"), false);

    model.setNotifyWhenFinished(true);
    runPosted();
    EXPECT_EQ(fakes.alerts->authorizationRequests(), 2);
    EXPECT_EQ(statusChanged.count(), 1) << "the same status again is no change";
}

} // namespace
} // namespace quillmere
