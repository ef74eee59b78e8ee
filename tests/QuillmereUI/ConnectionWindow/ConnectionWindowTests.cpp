/*
 * Drives a real ConnectionWindow against a model whose services are fakes, and checks what the
 * user would see and what the window asks of the rest of the application. Most tests put instances
 * in a queue, run the model's refresh to its end so that a snapshot is published, and then open a
 * window whose identifier decides which instance it shows. Loading goes on in the background, so
 * its results are awaited with waitUntil, while runPosted lets pending events run before a test
 * asserts that nothing happened. The recording opener and parts note requests for windows, panes
 * and editors.
 */
#include "ConnectionWindowFixture.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereUI/ConnectionWindow/ConnectionsPage.h"
#include "QuillmereUI/ConnectionWindow/DeleteConnection.h"
#include "QuillmereUI/ConnectionWindow/RemoteFilesPane.h"
#include "QuillmereUI/Toolkit/ContentUnavailableView.h"
#include "QuillmereUI/Transfers/QueuePane.h"
#include "QuillmereUI/Transfers/TransferListModel.h"
#include "support/ui/QuillmereModelTestAccess.h"

#include <QAction>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QStackedWidget>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::buildServer;
using testing::queueOf;
using testing::runPosted;
using testing::runToEnd;
using testing::waitUntil;
using testing::WindowWorld;
using Access = QuillmereModelTestAccess;
using Layout = ConnectionWindow::Layout;

// The lookup goes by object name, a string the compiler cannot check, so a miss is reported with
// the name that was asked for.
QAction* action(const ConnectionWindow& window, const char* name) {
    auto* found = window.findChild<QAction*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// The search takes no name and returns the first stacked widget it meets below the window, so the
// stack that holds the pages has to be the one found first.
QWidget* shownPage(const ConnectionWindow& window) {
    return window.findChild<QStackedWidget*>()->currentWidget();
}

// The first case has both a startup error and an instance, which settles the precedence: the error
// page is shown although the identifier matches an instance. The edit button still follows the
// instance, so there it reads "Edit Connection" under the plain "Quillmere" title.
TEST(ConnectionWindow, ChoosesItsLayoutAndTitleAndKeepsItsToolbarInEveryOne) {
    struct Case {
        const char* name;
        bool startupError;
        bool instance;
        Layout layout;
        const char* title;
        const char* connectionAction;
        const char* connectionHelp;
    };
    const Case cases[] = {
        {"saved data failed to open, an instance published all the same", true, true, Layout::startupError,
         "Quillmere", "Edit Connection", "Edit this connection\u2019s settings"},
        {"no instance", false, false, Layout::connections, "Quillmere", "New Connection",
         "Add a secure file server"},
        {"an instance", false, true, Layout::connected, "Build Server \u2014 deploy@fileserver",
         "Edit Connection", "Edit this connection\u2019s settings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The window below is given this instance's identifier in each case. Where the queue is
        // left empty the identifier matches nothing, which is what makes the window fall back to
        // the connections page.
        const ConnectionInstance instance(UUID::random(), buildServer(), 2);
        testing::ModelTestServices fakes;
        // Just one of these two owners is filled for each case. Both are declared ahead of the
        // window, so the window, which refers to the model, is destroyed first.
        std::unique_ptr<testing::ModelWithQueue> withQueue;
        std::unique_ptr<QuillmereModel> broken;
        if (c.startupError) {
            // A lone brace is not complete JSON, so the saved connections cannot be read. It has
            // to be written before the model is built, because the startup error arises from
            // opening the data.
            writeFileAtomically(fakes.dataFolder() / "connections.json", "{");
            broken = std::make_unique<QuillmereModel>(fakes.services());
            Access::setTransfers(*broken, queueOf({instance}));
        } else {
            withQueue =
                std::make_unique<testing::ModelWithQueue>(c.instance ? queueOf({instance}) : queueOf({}));
            // The queue's instances reach the model through a refresh, so it is run to its end
            // before the window looks its identifier up.
            runToEnd(withQueue->model->refresh());
        }
        QuillmereModel& model = broken ? *broken : *withQueue->model;
        testing::RecordingOpener opener;
        testing::RecordingParts parts;
        ConnectionWindow window(model, opener, instance.id, parts.parts());
        window.show();

        EXPECT_EQ(window.layout(), c.layout);
        EXPECT_EQ(window.windowTitle(), QString::fromUtf8(c.title));
        EXPECT_EQ(action(window, "connection-edit")->text(), QString::fromUtf8(c.connectionAction));
        EXPECT_EQ(action(window, "connection-edit")->toolTip(), QString::fromUtf8(c.connectionHelp));
        EXPECT_EQ(window.minimumSize(), QSize(850, 520));
        EXPECT_EQ(window.toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
        switch (c.layout) {
        case Layout::startupError: {
            // Fetched by cast because the window is only asked for its current page here. The
            // assertion leaves the test on a wrong page instead of reading through a null pointer.
            auto* page = qobject_cast<ContentUnavailableView*>(shownPage(window));
            ASSERT_NE(page, nullptr);
            EXPECT_EQ(page->title(), QStringLiteral("Could Not Open Saved Data"));
            EXPECT_EQ(page->description().toStdString(), *model.startupError());
            break;
        }
        case Layout::connections:
            EXPECT_EQ(shownPage(window), window.connectionsPage());
            break;
        case Layout::connected:
            EXPECT_EQ(shownPage(window), window.splitter());
            EXPECT_EQ(window.splitter()->widget(0), window.remoteFilesPane());
            EXPECT_EQ(window.remoteFilesPane()->minimumWidth(), 410);
            EXPECT_EQ(window.queuePane()->minimumWidth(), 380);
            // One entry means that the pane was asked for once, and for this instance. A layout
            // that was built twice would leave two.
            EXPECT_EQ(parts.queuePanes, std::vector<UUID>{instance.id});
            break;
        }

        // Every button works whatever the window shows.
        action(window, "connection-new-window")->trigger();
        action(window, "connection-all-transfers")->trigger();
        ASSERT_EQ(opener.calls.size(), 2u);
        EXPECT_TRUE(opener.calls.front().starts_with("open "));
        // The new window must get an identifier of its own. With this window's identifier the
        // request would point back at the connection already shown here.
        EXPECT_NE(opener.calls.front(), "open " + instance.id.uuidString());
        EXPECT_EQ(opener.calls.back(), "transfers");
        action(window, "connection-edit")->trigger();
        ASSERT_EQ(parts.editors.size(), 1u);
        // The editor starts from a profile exactly when there is an instance, the startup error
        // case included. Without one the optional is empty, which stands for a new connection.
        EXPECT_EQ(parts.editors.front().has_value(), c.instance);
        EXPECT_NE(window.editorSheet(), nullptr);
        window.close();
    }
}

// Claims are counted for each identifier, so the map tells apart a claim that was moved, one made
// twice and one released twice. The test follows a single window through showing, a change of
// identifier, closing and destruction.
TEST(ConnectionWindow, ClaimsItsIdentifierWhileOnScreenAndLetsGoOnceWhenClosed) {
    WindowWorld world;
    const UUID first = UUID::random();
    const UUID second = UUID::random();
    auto window = std::make_unique<ConnectionWindow>(world.model(), world.opener, first, world.parts.parts());
    // Before it is shown a new identifier is only taken.
    window->setWindowID(second);
    EXPECT_TRUE(world.model().windowClaims().empty());
    window->setWindowID(first);
    // Forgets whatever was asked for so far, so that the comparison after the next change of
    // identifier sees that change alone.
    world.opener.calls.clear();

    window->show();
    EXPECT_EQ(window->claimedID(), first);
    EXPECT_EQ(world.model().windowClaims(), (std::unordered_map<UUID, std::int64_t>{{first, 1}}));

    window->setWindowID(second);
    // While the window is on screen a new identifier moves the claim. The old entry is gone from
    // the map, not left with a count of zero, and the opener is told to file the window under the
    // new identifier.
    EXPECT_EQ(world.model().windowClaims(), (std::unordered_map<UUID, std::int64_t>{{second, 1}}));
    EXPECT_EQ(world.opener.calls, std::vector<std::string>{"rekey " + second.uuidString()});
    // Setting the identifier it already has must change nothing: a second claim would raise the
    // count to 2, and a second rekey would make two calls.
    window->setWindowID(second);
    EXPECT_EQ(world.model().windowClaims(), (std::unordered_map<UUID, std::int64_t>{{second, 1}}));
    EXPECT_EQ(world.opener.calls.size(), 1u);

    // Closing while a listing runs: one release, the listing stopped, the session closed.
    const ConnectionInstance instance(second, buildServer(), 2);
    // The instance carries the window's present identifier, so the refresh below turns the window
    // to it and starts a listing. The gate is set before that refresh, or the listing could finish
    // before it is held.
    world.m.queue().addInstance(instance);
    auto gate = world.server->block(testing::FakeOperation::listDirectory);
    runToEnd(world.model().refresh());
    ASSERT_TRUE(waitUntil([&] { return gate->arrivals() >= 1; }));
    // Raises the count to 2, so that closing must leave exactly 1. A second release, at the close
    // or in the destructor, would show as a lower count or a missing entry; with the window's own
    // claim alone it would be harder to notice.
    world.model().claimWindow(second); // another window of the same instance
    // The handle is taken before the close so that the task can still be asked about afterwards,
    // when the browser may have let go of it.
    const TaskHandle listing = window->browser().task();
    ASSERT_FALSE(listing.isFinished());
    window->close();
    EXPECT_EQ(world.model().windowClaims(), (std::unordered_map<UUID, std::int64_t>{{second, 1}}));
    EXPECT_TRUE(listing.isCancelled());
    EXPECT_EQ(window->browser().session(), nullptr);
    // The browser drops its session as part of the close, but the server's side of it ends later,
    // so this is awaited and not checked at once.
    EXPECT_TRUE(waitUntil([&] { return world.server->sessions().front()->isClosed(); }));
    window.reset(); // destroyed after the close: nothing more is released
    EXPECT_EQ(world.model().windowClaims(), (std::unordered_map<UUID, std::int64_t>{{second, 1}}));
    // The gate opens only after the checks, so neither the cancellation nor the closing of the
    // session can have depended on the listing being answered.
    gate->release();
}

// The window goes while its first folder waits for the server to take the connection: the load ends then, not
// at the application's end, and its coroutines are freed (the connector they held is let go).
TEST(ConnectionWindow, AFolderLoadAbandonedWithItsWindowEndsAndIsFreedAtOnce) {
    // The number itself means nothing. Each living copy of the connector below holds a reference
    // to it, so the use count shows whether the coroutines that took a copy have been freed.
    const auto held = std::make_shared<int>(0);
    WindowWorld world(std::nullopt, [held](QuillmereModel::Services& services) {
        // The capture takes the present connector before the assignment replaces it, so the
        // wrapper forwards to the fake one and not to itself.
        services.connector = [inner = services.connector, held](const ConnectionProfile& profile,
                                                                std::stop_token stop) {
            return inner(profile, std::move(stop));
        };
    });
    const ConnectionInstance instance(UUID::random(), buildServer(), 2);
    world.m.queue().addInstance(instance);
    runToEnd(world.model().refresh());
    // The model and its services keep copies of their own, so the count at rest is measured and
    // not assumed. It is read before the window opens, while no load is running.
    const long idleHolders = held.use_count();
    auto gate = world.server->block(testing::FakeOperation::connect, "fileserver");

    auto window = world.open(instance.id);
    ASSERT_TRUE(waitUntil([&] { return gate->arrivals() >= 1; }));
    EXPECT_GT(held.use_count(), idleHolders) << "the load holds the connector while it waits";
    // The gate is still shut at this point and is not released later, so the load can end only
    // because its window went, not because the server answered.
    window.reset();
    EXPECT_TRUE(waitUntil([&] { return held.use_count() == idleHolders; }));
    EXPECT_EQ(world.server->connectionCount(), 0u);
}

// Restoring happens once for each launch, started by the first window shown. What that window does
// depends on whether it has an instance: without one it takes over the first saved window, with
// one it stays as it is and all the saved ones are opened beside it.
TEST(ConnectionWindow, TheFirstWindowShownAfterLaunchTakesOverTheSavedWindows) {
    const ConnectionInstance a(UUID::random(), buildServer(), 2);
    const ConnectionInstance b(UUID::random(), testing::makeProfile("b.example.com"), 2);
    // Runs while the services are being set up, so the layout is on disk before a window is shown.
    // The first saved window has a folder and the second has none.
    const auto savedLayout = [&](QuillmereModel::Services& services) {
        WindowSessionStore(WindowSessionStore::fileIn(services.dataDirectory))
            .save({WindowSession{a.id, a.profile, "/home/deploy/reports"},
                   WindowSession{b.id, b.profile, std::nullopt}},
                  true);
    };
    {
        SCOPED_TRACE("a window without an instance becomes the first saved one");
        WindowWorld world(queueOf({a, b}), savedLayout);
        // This identifier belongs to no instance, so the window has nothing of its own to show. It
        // is rekeyed to the first saved window, and only the second has to be opened: three calls
        // together with the transfers window.
        const UUID fresh = UUID::random();
        auto window = world.open(fresh);
        ASSERT_TRUE(waitUntil([&] { return world.opener.calls.size() == 3; }));
        EXPECT_EQ(world.opener.calls, (std::vector<std::string>{"rekey " + a.id.uuidString(),
                                                                "open " + b.id.uuidString(), "transfers"}));
        EXPECT_EQ(window->windowID(), a.id);
        EXPECT_EQ(window->claimedID(), a.id);
        // The claim must have moved along with the identity. One left under the discarded
        // identifier would stand for a window that no longer exists.
        EXPECT_EQ(world.model().windowClaims().count(fresh), 0u);
        EXPECT_EQ(window->layout(), Layout::connected);
        // The folder it showed last comes back.
        ASSERT_TRUE(waitUntil([&] { return window->browser().path() == "/home/deploy/reports"; }));

        // A second window without an instance finds the saved windows already taken over and keeps
        // its connections page. The refresh and the posted events give a repeated restoration the
        // chance to show itself before the calls are counted again.
        auto later = world.open(UUID::random());
        runToEnd(world.model().refresh());
        runPosted();
        EXPECT_EQ(world.opener.calls.size(), 3u);
        EXPECT_EQ(later->layout(), Layout::connections);
    }
    {
        SCOPED_TRACE("a window that shows an instance already opens every saved one");
        const ConnectionInstance own(UUID::random(), testing::makeProfile("own.example.com"), 2);
        WindowWorld world(queueOf({a, b, own}), savedLayout);
        // The refresh comes before the window this time, so its instance is already published when
        // it is shown. This is what sets this case apart from the one above.
        runToEnd(world.model().refresh());
        auto window = world.open(own.id);
        ASSERT_TRUE(waitUntil([&] { return world.opener.calls.size() == 3; }));
        // No rekey is among the calls: both saved windows are opened, and the one on screen keeps
        // its identifier.
        EXPECT_EQ(world.opener.calls, (std::vector<std::string>{"open " + a.id.uuidString(),
                                                                "open " + b.id.uuidString(), "transfers"}));
        EXPECT_EQ(window->windowID(), own.id);
    }
}

// A window given another identity (restoration) lists the transfers of its new instance, in a pane made
// for it by the application's parts, whether it showed another instance or none.
TEST(ConnectionWindow, ANewIdentityBringsATransfersPaneForItsInstance) {
    const ConnectionInstance a(UUID::random(), buildServer(), 2);
    const ConnectionInstance b(UUID::random(), testing::makeProfile("b.example.com"), 2);
    WindowWorld world(queueOf({a, b}));
    runToEnd(world.model().refresh());
    // Yields nothing when the window has no transfers pane and also when the pane is not a
    // QueuePane, so a match with an identifier proves that a real pane for that instance is in
    // place.
    const auto listed = [](const ConnectionWindow& window) -> std::optional<UUID> {
        const auto* pane = qobject_cast<const QueuePane*>(window.queuePane());
        return pane != nullptr ? pane->listModel().instanceID() : std::nullopt;
    };
    const auto open = [&](const UUID& id) {
        // Built by hand with the application's own parts, because the recording parts used
        // elsewhere here would not show which instance a real pane lists.
        auto window = std::make_unique<ConnectionWindow>(
            world.model(), world.opener, id, ConnectionWindow::modelParts(world.model(), world.opener));
        window->resize(1120, 700);
        window->show();
        return window;
    };

    auto shown = open(a.id);
    EXPECT_EQ(listed(*shown), a.id);
    // The window is already connected, so the layout stays the same while its content has to
    // change. Both panes are checked, since replacing just one would mix the files of one server
    // with the transfers of another.
    shown->setWindowID(b.id);
    EXPECT_EQ(shown->layout(), Layout::connected);
    EXPECT_EQ(shown->remoteFilesPane()->instance().id, b.id);
    EXPECT_EQ(listed(*shown), b.id);

    // The other way round: this window starts with no transfers pane at all and has to gain one
    // along with its identity.
    auto empty = open(UUID::random());
    EXPECT_EQ(empty->queuePane(), nullptr);
    empty->setWindowID(a.id);
    EXPECT_EQ(listed(*empty), a.id);
    shown->close();
    empty->close();
}

TEST(ConnectionWindow, HandsTheBrowserItsProfileOnlyWhenThePublishedProfileChanges) {
    ConnectionProfile profile = buildServer();
    const ConnectionInstance instance(UUID::random(), profile, 2);
    WindowWorld world(queueOf({instance}));
    // Every connection fails, so each time the browser is handed the profile it loads again.
    world.server->fail(testing::FakeOperation::connect, "", RemoteError::timedOut(), std::nullopt);
    runToEnd(world.model().refresh());
    auto window = world.open(instance.id);
    ASSERT_TRUE(waitUntil([&] { return window->browser().error().has_value(); }));
    // Created after the first load has failed, so its count starts at zero and records only what
    // the later snapshots cause.
    QSignalSpy loads(&window->browser(), &BrowserModel::generationChanged);

    // The same profile published again, in a new snapshot.
    TransferQueueSnapshot same = world.model().transfers();
    same.jobs.push_back(testing::makeJob(instance.id));
    Access::setTransfers(world.model(), same);
    runPosted();
    EXPECT_EQ(loads.size(), 0);

    // Edited elsewhere: the browser gets the new profile.
    profile.name = "Build Server (renamed)";
    // The edited copy keeps its identity and differs in name alone, so the queue can find the
    // instance it belongs to. The refresh then publishes the change, and exactly one load must
    // follow.
    world.m.queue().updateProfile(profile);
    runToEnd(world.model().refresh());
    EXPECT_EQ(loads.size(), 1);
    EXPECT_EQ(window->browser().loadingProfile(), profile);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Build Server (renamed) \u2014 deploy@fileserver"));
}

TEST(ConnectionWindow, RecordsTheFolderShownAndSavesTheSortOrder) {
    const ConnectionInstance instance(UUID::random(), buildServer(), 2);
    WindowWorld world(queueOf({instance}));
    runToEnd(world.model().refresh());
    auto window = world.open(instance.id);
    // Shows that the window reports the folder to the model under the instance's identifier. The
    // first folder is awaited so that the next load is a real change.
    ASSERT_TRUE(waitUntil([&] { return world.model().browserPath(instance.id) == "/home/deploy"; }));
    window->browser().load("/home/deploy/reports", instance.profile, world.model().connector());
    ASSERT_TRUE(waitUntil([&] { return world.model().browserPath(instance.id) == "/home/deploy/reports"; }));

    // Emitted by hand in place of a click on a column header, since only the window's answer to
    // the signal matters here.
    Q_EMIT window->remoteFilesPane()->sortChanged(RemoteSort(RemoteSort::Key::size, false));
    EXPECT_EQ(window->sort(), RemoteSort(RemoteSort::Key::size, false));
    // Reads the order back from the settings store, which proves that it was saved and not merely
    // kept in the window.
    EXPECT_EQ(RemoteSort(*world.m.fakes.defaults), RemoteSort(RemoteSort::Key::size, false));
}

TEST(ConnectionWindow, ADoubleClickOnConnectConnectsOnceWithoutAnAlert) {
    WindowWorld world;
    const ConnectionProfile profile = buildServer();
    // Saved in the store and then published by the refresh; the page makes its rows from the
    // published profiles.
    world.model().connections()->save(profile);
    runToEnd(world.model().refresh());
    auto window = world.open(UUID::random());
    auto* connect = window->connectionsPage()->findChild<QPushButton*>(QStringLiteral("connection-connect"));
    ASSERT_NE(connect, nullptr);
    // These clicks arrive without waiting for the connection in between. A second attempt would
    // use the same window identifier, which the queue refuses, and that would raise the alert
    // checked for below.
    QTest::mouseDClick(connect, Qt::LeftButton);
    QTest::mouseClick(connect, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return window->layout() == Layout::connected; }));
    ASSERT_TRUE(waitUntil([&] { return !window->browser().entries().empty(); }));
    runToEnd(world.model().refresh());
    EXPECT_EQ(world.model().errorMessage(), std::nullopt);
    // The line is logged for each attempt, so a single one shows that the further presses were
    // dropped before they reached the model.
    EXPECT_EQ(testing::appLog(*world.m.fakes.log, "Opening connection window").size(), 1u);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Build Server \u2014 deploy@fileserver"));
}

TEST(ConnectionWindow, EditorRequestsOpenOneSheetAndANewRequestReplacesIt) {
    const ConnectionInstance instance(UUID::random(), buildServer(), 2);
    WindowWorld world(queueOf({instance}));
    runToEnd(world.model().refresh());
    auto window = world.open(instance.id);
    // The saved profile and the instance's copy now differ in name, so the test can tell which of
    // the two the editor was given.
    ConnectionProfile saved = instance.profile;
    saved.name = "Build Server (edited on another computer)";
    Access::setProfiles(world.model(), {saved});

    action(*window, "connection-edit")->trigger();
    ASSERT_EQ(world.parts.editors.size(), 1u);
    EXPECT_EQ(world.parts.editors.back(), saved); // the saved profile, newer than the instance's copy
    // A guarded pointer turns null when the sheet is destroyed, so it can still be asked about
    // after the sheet has been replaced.
    QPointer<QDialog> first = window->editorSheet();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(first->isVisible());

    // A request without a profile asks for a new connection. It comes while the first sheet is
    // open and must replace it, not wait behind it or stack on top.
    window->setEditorRequest(EditorRequest{});
    ASSERT_EQ(world.parts.editors.size(), 2u);
    EXPECT_FALSE(world.parts.editors.back());
    QPointer<QDialog> second = window->editorSheet();
    EXPECT_NE(second, first);
    // Either outcome will do, because the replaced sheet may be deleted later than it is hidden.
    EXPECT_TRUE(first.isNull() || !first->isVisible());

    // Dismissing the sheet has to clear the request as well, otherwise the window would hold a
    // request with no sheet to answer it.
    second->reject();
    EXPECT_EQ(window->editorRequest(), std::nullopt);
    EXPECT_EQ(window->editorSheet(), nullptr);

    // Not among the saved profiles, and not deleted either: the instance's own copy is edited.
    Access::setProfiles(world.model(), {});
    action(*window, "connection-edit")->trigger();
    EXPECT_EQ(world.parts.editors.back(), instance.profile);
}

// The click only records which profile is meant and opens the alert. Rejecting the alert must
// clear both, and the profile must outlast a refresh that reads the store again.
TEST(ConnectionWindow, TheTrashButtonAsksAndCancelDeletesNothing) {
    WindowWorld world;
    const ConnectionProfile profile = buildServer();
    world.model().connections()->save(profile);
    runToEnd(world.model().refresh());
    auto window = world.open(UUID::random());
    QTest::mouseClick(window->connectionsPage()->findChild<QToolButton*>(QStringLiteral("connection-delete")),
                      Qt::LeftButton);
    EXPECT_EQ(window->deleting(), profile);
    ASSERT_NE(window->deletionAlert(), nullptr);
    EXPECT_EQ(window->deletionAlert()->parentWidget(), window.get());
    window->deletionAlert()->reject();
    EXPECT_EQ(window->deleting(), std::nullopt);
    EXPECT_EQ(window->deletionAlert(), nullptr);
    // Without this the count below would look at the profiles published before the click, and a
    // deletion made in the store could go unnoticed.
    runToEnd(world.model().refresh());
    EXPECT_EQ(world.model().profiles().size(), 1u);
}

} // namespace
} // namespace quillmere
