/*
 * Drives the saving of the open windows to a file and their return at the next start. Windows are
 * claimed and released and folders set on a model, and the layout is read back from disk once the
 * pending writes are done. Changes are not written until the saved windows have been handed out,
 * so the saving tests set that flag by hand, while the restoration tests call
 * takeWindowsToRestore. They also check which instances come back, which are made anew and which
 * are dropped.
 */
#include "ModelFixture.h"
#include "QuillmereCore/DurableFile.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

// The layout in the file once every write handed over so far is done.
WindowLayout writtenLayout(QuillmereModel& model) {
    runToEnd(model.layoutWritten());
    return readWindowLayout(model.windowSessions()->url());
}

// A model whose queue holds two instances and no jobs. The refresh at the end of the constructor
// brings both into the model, which needs to know an instance before its window can be part of the
// layout.
struct ShownWindows : ModelWithQueue {
    ConnectionInstance first = testing::makeInstance();
    ConnectionInstance second = testing::makeInstance(3, testing::makeProfile("second.example.com"));

    ShownWindows() : ModelWithQueue(queueOf({})) {
        queue().addInstance(first);
        queue().addInstance(second);
        runToEnd(model->refresh());
    }
    WindowSession session(const ConnectionInstance& instance, std::optional<std::string> path = {}) const {
        return WindowSession{instance.id, instance.profile, std::move(path)};
    }
};

TEST(QuillmereModelLayoutSaving, WritesTheOpenWindowsOnceEachChangeAndOnlyAfterRestoration) {
    ShownWindows m;
    const auto path = m.model->windowSessions()->url();
    m.model->claimWindow(m.first.id);
    m.model->claimAllTransfers();
    runToEnd(m.model->layoutWritten());
    EXPECT_FALSE(std::filesystem::exists(path)) << "nothing before the saved layout was handed out";

    // From here on changes are written. The two claims made before were kept, so the first layout
    // written already has the window and allTransfers=true.
    Access::setHasTakenWindowsToRestore(*m.model, true);
    m.model->setBrowserPath("/srv/reports", m.first.id);
    EXPECT_EQ(writtenLayout(*m.model), (WindowLayout{{m.session(m.first, "/srv/reports")}, true}));
    m.model->claimWindow(m.second.id); // no folder: no "path"
    m.model->releaseAllTransfers();
    m.model->releaseAllTransfers(); // never below 0
    EXPECT_EQ(writtenLayout(*m.model),
              (WindowLayout{{m.session(m.first, "/srv/reports"), m.session(m.second)}, false}));
    EXPECT_EQ(m.model->savedLayout(), writtenLayout(*m.model));

    // The number of writes so far is the baseline: none of the steps below changes the layout, so
    // the count has to stay the same.
    const std::size_t writes = testing::appLog(*m.fakes.log, "Saved open windows").size();
    m.model->setBrowserPath("/srv/reports", m.first.id); // the same folder
    m.model->claimWindow(m.first.id);                    // a second window of it: the same layout
    runToEnd(m.model->refresh());
    runToEnd(m.model->layoutWritten());
    EXPECT_EQ(testing::appLog(*m.fakes.log, "Saved open windows").size(), writes);
    EXPECT_EQ(testing::appLog(*m.fakes.log, "Saved open windows").back(),
              "Saved open windows connections=[" + m.first.id.uuidString() + ", " + m.second.id.uuidString() +
                  "] allTransfers=false");

    // No instance has this id, so there is no profile to save with it. The layout stays as it was
    // and no write is logged.
    const UUID unpublished = UUID::random();
    m.model->claimWindow(unpublished);
    runToEnd(m.model->layoutWritten());
    EXPECT_EQ(testing::appLog(*m.fakes.log, "Saved open windows").size(), writes);
}

TEST(QuillmereModelLayoutSaving, AFailedWriteIsTriedAgainAndTheLastOfManyChangesEndsInTheFile) {
    ShownWindows m;
    Access::setHasTakenWindowsToRestore(*m.model, true);
    const auto path = m.model->windowSessions()->url();
    // A folder where the file should be makes the write fail.
    std::filesystem::create_directories(path);
    m.model->claimWindow(m.first.id);
    // layoutWritten ends after a failed write too, so waiting for it says nothing about success;
    // the log and savedLayout tell.
    runToEnd(m.model->layoutWritten());
    EXPECT_EQ(testing::appLog(*m.fakes.log, "Saving open windows failed").size(), 1u);
    EXPECT_EQ(m.model->savedLayout(), WindowLayout());
    std::filesystem::remove(path);
    // No window changed since the failure, so this asks for the same layout once more and succeeds
    // now that the folder is gone.
    m.model->saveWindowSessions();
    EXPECT_EQ(writtenLayout(*m.model), (WindowLayout{{m.session(m.first)}, false}));

    // The changes come without waiting in between. How many reach the file does not matter here,
    // as long as /srv/99 is there at the end.
    for (int change = 0; change < 100; ++change) {
        m.model->setBrowserPath("/srv/" + std::to_string(change), m.first.id);
    }
    EXPECT_EQ(writtenLayout(*m.model), (WindowLayout{{m.session(m.first, "/srv/99")}, false}));
    EXPECT_EQ(m.model->savedLayout(), writtenLayout(*m.model));
}

TEST(QuillmereModelLayoutSaving, ShutDownReturnsWithTheWindowsOpenAtQuitInTheFile) {
    ShownWindows m;
    Access::setHasTakenWindowsToRestore(*m.model, true);
    m.model->claimWindow(m.first.id);
    m.model->claimAllTransfers();
    // There is no wait for layoutWritten before the file is read: shutdown itself has to finish
    // the write, as the process may end right after it.
    runToEnd(m.model->shutdown());
    EXPECT_EQ(readWindowLayout(m.model->windowSessions()->url()), (WindowLayout{{m.session(m.first)}, true}));
    m.model->releaseWindow(m.first.id); // windows closing after the quit change nothing
    runToEnd(m.model->layoutWritten());
    EXPECT_EQ(readWindowLayout(m.model->windowSessions()->url()), (WindowLayout{{m.session(m.first)}, true}));
}

TEST(QuillmereModelRestoration, HandsTheSavedWindowsOnceRecreatingLostInstances) {
    const ConnectionInstance kept = testing::makeInstance();
    ConnectionProfile lostProfile = testing::makeProfile("lost.example.com");
    lostProfile.concurrencyLimit = 5;
    const UUID lost = UUID::random();
    // Writes three windows for two instances: kept is there twice, with /a and /b, and lost has a
    // profile but is in no queue.
    const auto layoutFile = [&](const std::filesystem::path& dataFolder) {
        WindowSessionStore(WindowSessionStore::fileIn(dataFolder))
            .save({WindowSession{kept.id, kept.profile, "/a"}, WindowSession{lost, lostProfile, std::nullopt},
                   WindowSession{kept.id, kept.profile, "/b"}},
                  true);
    };
    {
        SCOPED_TRACE("restored");
        ModelWithQueue m(queueOf({kept}),
                         [&](QuillmereModel::Services& services) { layoutFile(services.dataDirectory); });
        const RestoredWindows windows = runToEnd(m.model->takeWindowsToRestore("connection window"));
        // The two windows of kept give one id, and the ids follow the order of the file.
        EXPECT_EQ(windows, (RestoredWindows{{kept.id, lost}, true}));
        EXPECT_TRUE(m.model->hasTakenWindowsToRestore());
        const auto instances = m.queue().snapshot().instances;
        ASSERT_EQ(instances.size(), 2u);
        // The instance is made again under its saved id, with the limit of 5 taken from the saved
        // profile.
        EXPECT_EQ(instances[1], ConnectionInstance(lost, lostProfile, 5));
        EXPECT_EQ(m.model->transfers().instances, instances); // published before the windows open
        EXPECT_EQ(testing::appLog(*m.fakes.log, "Window restore"),
                  std::vector<std::string>{"Window restore asked for by connection window: reopening "
                                           "connection windows instances=[" +
                                           kept.id.uuidString() + ", " + lost.uuidString() +
                                           "] allTransfers=true"});
        EXPECT_EQ(runToEnd(m.model->takeWindowsToRestore("All Transfers window")), RestoredWindows());
        EXPECT_EQ(testing::appLog(*m.fakes.log, "Window restore").size(), 1u);
    }
    {
        SCOPED_TRACE("two requests at once");
        testing::ModelTestServices fakes;
        layoutFile(fakes.dataFolder());
        QuillmereModel model(fakes.services());
        // The executor keeps pool work back until it is released, so the first request is still
        // unfinished when the second is made.
        auto pool = std::make_shared<HeldPoolExecutor>();
        ScopedPoolExecutor seam(pool);
        auto first = model.takeWindowsToRestore("connection window");
        // Nothing has been released yet, so the second request must get its empty answer without
        // waiting for the first or for the pool.
        const RestoredWindows second = runToEnd(model.takeWindowsToRestore("All Transfers window"));
        EXPECT_EQ(second, RestoredWindows());
        RestoredWindows firstAnswer;
        // The task and the target are parameters and not captures: parameters live in the
        // coroutine, while the lambda object is gone at the end of this statement.
        auto ended = launch([](QCoro::Task<RestoredWindows> task, RestoredWindows& answer) -> QCoro::Task<> {
            answer = co_await task;
        }(std::move(first), firstAnswer));
        ASSERT_TRUE(testing::releaseUntil(*pool, [&] { return *ended; }));
        EXPECT_EQ(firstAnswer.connections.size(), 2u);
        EXPECT_TRUE(firstAnswer.allTransfers);
    }
    const auto nothingToReopen = [](QuillmereModel& model, const testing::LogRecorder& log) {
        EXPECT_EQ(runToEnd(model.takeWindowsToRestore("connection window")), RestoredWindows());
        // Having nothing to reopen counts as handed out too. Otherwise the saving of layouts would
        // not start for this run.
        EXPECT_TRUE(model.hasTakenWindowsToRestore());
        EXPECT_EQ(
            testing::appLog(log, "Window restore"),
            std::vector<std::string>{"Window restore asked for by connection window: nothing to reopen"});
    };
    {
        SCOPED_TRACE("empty layout");
        testing::ModelTestServices fakes;
        QuillmereModel model(fakes.services());
        nothingToReopen(model, *fakes.log);
    }
    {
        SCOPED_TRACE("no coordinator");
        testing::ModelTestServices fakes;
        layoutFile(fakes.dataFolder());
        // The layout file names windows, but the transfer list is an unfinished JSON object.
        // Without a queue to hold the instances no window comes back.
        writeFileAtomically(fakes.dataFolder() / "transfers.json", "{");
        QuillmereModel model(fakes.services());
        nothingToReopen(model, *fakes.log);
    }
}

// A window of a deleted connection says "Connection Deleted" above the downloads of its list. With none left,
// it has nothing to show: it does not come back, and its instance retires, instead of coming back at every
// start and holding on to the deleted connection.
TEST(QuillmereModelRestoration, AWindowOfADeletedConnectionComesBackOnlyWithDownloadsToShow) {
    const ConnectionInstance live = testing::makeInstance(2, testing::makeProfile("live.example.com"));
    const ConnectionInstance empty = testing::makeInstance(2, testing::makeProfile("empty.example.com"));
    const ConnectionInstance listing = testing::makeInstance(2, testing::makeProfile("listing.example.com"));
    // Not in the queue any more: restoring it would make it anew.
    const UUID lost = UUID::random();
    const ConnectionProfile lostProfile = testing::makeProfile("lost.example.com");
    const TransferJob done = testing::inState(testing::makeJob(listing.id),
                                              TransferState::completed(URL::fileURL("/tmp/report.pdf")));
    ModelWithQueue m(queueOf({live, empty, listing}, {done}), [&](QuillmereModel::Services& services) {
        WindowSessionStore(WindowSessionStore::fileIn(services.dataDirectory))
            .save({WindowSession{live.id, live.profile, "/a"}, WindowSession{empty.id, empty.profile, "/b"},
                   WindowSession{listing.id, listing.profile, "/c"},
                   WindowSession{lost, lostProfile, std::nullopt}},
                  false);
    });
    // Saving before deleting matters: in the test above the profiles were not saved at all and
    // their windows came back, so a missing profile is not the same as a deleted one.
    for (const ConnectionProfile& profile : {live.profile, empty.profile, listing.profile, lostProfile}) {
        m.model->connections()->save(profile);
    }
    for (const ConnectionProfile& profile : {empty.profile, listing.profile, lostProfile}) {
        m.model->connections()->deleteProfile(profile.id);
    }

    const RestoredWindows windows = runToEnd(m.model->takeWindowsToRestore("connection window"));
    // empty is left out for want of jobs, and lost is not made anew, since its connection is
    // deleted and it has no jobs either.
    EXPECT_EQ(windows, (RestoredWindows{{live.id, listing.id}, false}));
    for (const UUID& id : windows.connections) {
        m.model->claimWindow(id);
    }
    // No folder is set in this test; /a and /c come from the restored layout and are written back
    // with the claims.
    EXPECT_EQ(writtenLayout(*m.model), (WindowLayout{{WindowSession{live.id, live.profile, "/a"},
                                                      WindowSession{listing.id, listing.profile, "/c"}},
                                                     false}))
        << "the next start does not find it either";

    // An instance retires after the grace has passed: one refresh before the clock moves, one
    // after it. live has a claimed window and listing a window and a job, while empty has neither.
    runToEnd(m.model->refresh());
    m.fakes.clock->advance(QuillmereModel::retirementGrace);
    runToEnd(m.model->refresh());
    std::vector<UUID> instances;
    for (const ConnectionInstance& instance : m.queue().snapshot().instances) {
        instances.push_back(instance.id);
    }
    EXPECT_EQ(instances, (std::vector<UUID>{live.id, listing.id}));
}

TEST(QuillmereModelRestoration, WindowsOpenAtQuitComeBackAtTheNextLaunch) {
    testing::ModelTestServices fakes;
    const ConnectionProfile first = testing::makeProfile("first.example.com");
    const ConnectionProfile second = testing::makeProfile("second.example.com");
    const UUID firstWindow = UUID::random();
    const UUID secondWindow = UUID::random();
    {
        QuillmereModel model(fakes.services());
        runToEnd(model.start());
        // The question comes before any window is claimed. Until it has been answered, changes to
        // the windows are not written to the file.
        EXPECT_EQ(runToEnd(model.takeWindowsToRestore("connection window")), RestoredWindows());
        runToEnd(model.createInstance(first, firstWindow));
        model.claimWindow(firstWindow);
        runToEnd(model.createInstance(second, secondWindow));
        model.claimWindow(secondWindow);
        model.setBrowserPath("/srv/first", firstWindow);
        model.setBrowserPath("/srv/second", secondWindow);
        model.claimAllTransfers();
        runToEnd(model.shutdown());
    }
    QuillmereModel model(fakes.services());
    runToEnd(model.start());
    const RestoredWindows windows = runToEnd(model.takeWindowsToRestore("connection window"));
    EXPECT_EQ(windows, (RestoredWindows{{firstWindow, secondWindow}, true}));
    // The folders are known as soon as the windows are handed out, before a window is claimed.
    EXPECT_EQ(model.browserPath(firstWindow), "/srv/first");
    EXPECT_EQ(model.browserPath(secondWindow), "/srv/second");
    runToEnd(model.shutdown());
}

} // namespace
} // namespace quillmere
