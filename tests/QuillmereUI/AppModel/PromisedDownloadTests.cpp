/*
 * Follows a file dropped on a target from the writer's promise through the model and the transfer
 * engine to the bytes on disk and the answer the target gets. PromiseRig joins a started model to
 * an in-memory server and a temporary folder, and drop() returns an Answer that the callback fills
 * in later. A job can reach a state in the engine while its promise still waits, because a waiting
 * promise hears of it at the model's next refresh. So the tests usually wait for the engine,
 * refresh, and then wait for the answer. Where a download must be held halfway, a gate blocks the
 * server's read until it is released.
 */
#include "ModelFixture.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereTransfers/Job/DownloadError.h"
#include "QuillmereUI/ConnectionWindow/FilePromiseWriter.h"
#include "support/FakeRemoteSession.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/QuillmereModelTestAccess.h"

#include <fstream>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::queueOf;
using testing::runToEnd;
using testing::waitUntil;

// What a drop target was answered, once.
struct Answer {
    // Counted rather than flagged, so that a second answer to one promise shows as 2.
    int calls = 0;
    // Null after a successful delivery, but also before any answer, so calls has to be checked
    // first.
    std::exception_ptr error;

    // Rethrows the stored error to learn its type, since an exception_ptr offers no other way to
    // look inside. The error must not be null, as std::rethrow_exception requires one. An error of
    // an unrelated type gives nullopt.
    template <typename Error>
    std::optional<Error> as() const {
        try {
            std::rethrow_exception(error);
        } catch (const Error& failure) {
            return failure;
        } catch (...) {
            return std::nullopt;
        }
    }
};

// A started model whose downloads run through the real engine against an in-memory server into a
// temporary drop folder.
struct PromiseRig {
    testing::FakeRemoteServer server;
    testing::TemporaryDirectory folder{"quillmere-drop-"};
    ConnectionInstance instance = testing::makeInstance();
    testing::ModelTestServices fakes;
    // Declared last and so destroyed first, while the server and the drop folder its downloads use
    // still exist.
    std::unique_ptr<QuillmereModel> model;

    // The connector and the store have to be replaced before the services are moved into the
    // model. The store already holds the instance then, so the first drop has a connection to
    // belong to.
    PromiseRig() {
        QuillmereModel::Services services = fakes.services();
        services.connector = server.connector();
        services.queueStore = std::make_shared<testing::InMemoryTransferQueueStore>(queueOf({instance}));
        model = std::make_unique<QuillmereModel>(std::move(services));
        model->claimWindow(instance.id);
        runToEnd(model->start());
    }
    // A test may have shut the model down itself. Otherwise it happens here, before any member is
    // destroyed.
    ~PromiseRig() {
        if (!model->didShutDown()) {
            runToEnd(model->shutdown());
        }
    }

    // Adds the file to the server and returns a listing entry that agrees with it in size and
    // date; a test that wants a mismatch alters the entry afterwards. For "/pub/a.txt" the last
    // slash is at 4, so the name starts at 5. A path without a slash gives npos + 1, which is 0,
    // and so the whole path.
    RemoteEntry file(const std::string& path, const std::string& contents) {
        server.addFile(path, bytesOf(contents), Date{700000000});
        RemoteEntry entry;
        entry.path = path;
        entry.name = path.substr(path.rfind('/') + 1);
        entry.kind = RemoteEntryKind::file;
        entry.byteCount = contents.size();
        entry.modificationDate = Date{700000000};
        return entry;
    }
    URL at(const std::string& name) const { return URL::fileURL((folder.path() / name).string()); }

    // The drop target asks for `entry` at `destination`.
    std::shared_ptr<Answer> drop(const RemoteEntry& entry, const URL& destination) {
        // Shared with the callback, which can run after this function has returned.
        auto answer = std::make_shared<Answer>();
        auto writer = std::make_shared<FilePromiseWriter>(entry, instance.id, model.get());
        writer->writePromise(destination, [answer](std::exception_ptr error) {
            ++answer->calls;
            answer->error = std::move(error);
        });
        return answer;
    }
    // Reads the coordinator's own queue, so it shows states that no refresh has published yet. An
    // unknown job gives nullopt, which equals no state.
    std::optional<TransferState::Case> engineState(const UUID& jobID) const {
        const auto job = model->coordinator()->queue().job(jobID);
        return job ? std::optional(job->state.stateCase()) : std::nullopt;
    }
    // The job the engine holds for the first promise, once queued.
    UUID queuedJob() const {
        // EXPECT, because a fatal assertion cannot be used in a function that returns a value.
        // After a timeout the next line therefore has to cope with an empty list.
        EXPECT_TRUE(waitUntil([&] { return !model->transfers().jobs.empty(); }));
        return model->transfers().jobs.empty() ? UUID() : model->transfers().jobs.front().id;
    }
    // Runs the engine until the job is in `state`, then publishes it.
    bool publishOnce(const UUID& jobID, TransferState::Case state) {
        // The wait comes first: a refresh before the engine gets there would publish an earlier
        // state and leave the promise waiting.
        if (!waitUntil([&] { return engineState(jobID) == state; })) {
            return false;
        }
        runToEnd(model->refresh());
        return true;
    }
    std::vector<std::string> promiseLog(LogLevel level, std::string_view prefix) const {
        return fakes.log->messages(level, prefix);
    }
};

TEST(QuillmereModelPromisedDownload, DeliversEachDroppedEntryIntoTheDropFolderUnderTheTargetsName) {
    struct Case {
        std::string remote;
        std::string droppedAs;
        bool folder;
    };
    // The second case asks for a name that differs from the remote one, which shows that the
    // destination decides the name on disk.
    const std::vector<Case> cases = {
        {"/pub/a.txt", "a.txt", false},
        {"/pub/b.txt", "chosen by target.txt", false},
        {"/pub/tree", "tree", true},
    };
    PromiseRig rig;
    for (const Case& c : cases) {
        RemoteEntry entry;
        if (c.folder) {
            rig.server.addDirectory(c.remote);
            rig.file(c.remote + "/inner.txt", "inner of " + c.remote);
            entry.name = "tree";
            entry.path = c.remote;
            entry.kind = RemoteEntryKind::directory;
        } else {
            entry = rig.file(c.remote, "contents of " + c.remote);
        }
        const auto answer = rig.drop(entry, rig.at(c.droppedAs));
        // The refresh is part of the condition because the moment the job completes is unknown,
        // and a single refresh before it would not end the promise.
        ASSERT_TRUE(waitUntil([&] {
            runToEnd(rig.model->refresh());
            return answer->calls == 1;
        })) << c.remote;
        EXPECT_FALSE(answer->error) << c.remote;
        if (c.folder) {
            EXPECT_EQ(readFile(rig.folder.path() / c.droppedAs / "inner.txt"), "inner of " + c.remote);
        } else {
            EXPECT_EQ(readFile(rig.folder.path() / c.droppedAs), "contents of " + c.remote);
        }
    }
    // One line for each promise: the folder counts once, whatever it holds.
    EXPECT_EQ(rig.promiseLog(LogLevel::info, "File promise delivered").size(), cases.size());
    EXPECT_EQ(rig.promiseLog(LogLevel::info, "File promise queued").size(), cases.size());
    EXPECT_TRUE(rig.model->promiseTasks().empty());
    EXPECT_TRUE(rig.model->promiseWaiters().empty());
}

TEST(QuillmereModelPromisedDownload, ANameTakenWhileDownloadingPublishesBesideItAndAnswersRenamed) {
    PromiseRig rig;
    const RemoteEntry entry = rig.file("/pub/a.txt", "new");
    const auto gate = rig.server.blockRead("/pub/a.txt");
    const auto answer = rig.drop(entry, rig.at("a.txt"));
    // The name is taken only after the read has reached the server, so the clash arises during the
    // download and not when it is queued.
    ASSERT_TRUE(waitUntil([&] { return gate->arrivals() >= 1; }));
    std::ofstream(rig.folder.path() / "a.txt") << "someone else's";
    gate->release();
    const UUID job = rig.queuedJob();
    ASSERT_TRUE(rig.publishOnce(job, TransferState::Case::completed));
    ASSERT_TRUE(waitUntil([&] { return answer->calls == 1; }));

    // The download did arrive, yet the target gets an error: the name it asked for holds another
    // file, and name() tells where the new one went.
    const std::optional<PromiseError> renamed = answer->as<PromiseError>();
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->errorCase(), PromiseError::Case::renamed);
    EXPECT_EQ(readFile(rig.folder.path() / "a.txt"), "someone else's");
    EXPECT_EQ(readFile(rig.folder.path() / renamed->name()), "new");
    EXPECT_NE(renamed->name(), "a.txt");
    EXPECT_EQ(rig.promiseLog(LogLevel::error, "File promise failed").size(), 1u);
}

TEST(QuillmereModelPromisedDownload, AMissingDropFolderQueuesNothing) {
    PromiseRig rig;
    const RemoteEntry entry = rig.file("/pub/a.txt", "x");
    const auto answer = rig.drop(entry, URL::fileURL((rig.folder.path() / "gone" / "a.txt").string()));
    ASSERT_TRUE(waitUntil([&] { return answer->calls == 1; }));
    const std::optional<DownloadError> failure = answer->as<DownloadError>();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->errorCase(), DownloadError::Case::invalidDestination);
    // Asks the engine's queue, where a job would show even if it had not been published.
    EXPECT_TRUE(rig.model->coordinator()->queue().snapshot().jobs.empty());
    EXPECT_EQ(rig.promiseLog(LogLevel::error, "File promise failed").size(), 1u);
    EXPECT_TRUE(rig.promiseLog(LogLevel::info, "File promise queued").empty());
}

TEST(QuillmereModelPromisedDownload, APausedJobEndsItsPromiseAsCancelledAndResumingDoesNotReviveIt) {
    PromiseRig rig;
    const RemoteEntry entry = rig.file("/pub/a.txt", "content");
    const auto gate = rig.server.blockRead("/pub/a.txt");
    const auto answer = rig.drop(entry, rig.at("a.txt"));
    ASSERT_TRUE(waitUntil([&] { return gate->arrivals() >= 1; }));
    const UUID job = rig.queuedJob();
    rig.model->coordinator()->pause(job);
    ASSERT_TRUE(rig.publishOnce(job, TransferState::Case::paused));
    ASSERT_TRUE(waitUntil([&] { return answer->calls == 1; }));
    EXPECT_TRUE(answer->as<UserCancelledError>());

    // The gate opens before the resume, so that the resumed job can read to its end.
    gate->release();
    rig.model->coordinator()->resume(job);
    ASSERT_TRUE(rig.publishOnce(job, TransferState::Case::completed));
    // Gives posted work a turn, so that a second answer would be counted before the check.
    testing::runPosted();
    EXPECT_EQ(answer->calls, 1);
    EXPECT_TRUE(answer->as<UserCancelledError>());
    EXPECT_EQ(readFile(rig.folder.path() / "a.txt"), "content");
}

TEST(QuillmereModelPromisedDownload, AJobThatNeedsAttentionEndsItsPromiseAsStopped) {
    PromiseRig rig;
    RemoteEntry entry = rig.file("/pub/a.txt", "changed since it was listed");
    // The listing now says 3 bytes while the server holds 27, which stops the job instead of
    // completing it.
    entry.byteCount = 3;
    const auto answer = rig.drop(entry, rig.at("promised.txt"));
    const UUID job = rig.queuedJob();
    ASSERT_TRUE(rig.publishOnce(job, TransferState::Case::needsAttention));
    ASSERT_TRUE(waitUntil([&] { return answer->calls == 1; }));
    const std::optional<PromiseError> stopped = answer->as<PromiseError>();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->errorCase(), PromiseError::Case::stopped);
    EXPECT_EQ(stopped->name(), "promised.txt");
    EXPECT_TRUE(rig.engineState(job) == TransferState::Case::needsAttention);
}

TEST(QuillmereModelPromisedDownload, ACompletedJobAnswersWithoutWaitingForARefresh) {
    PromiseRig rig;
    const RemoteEntry entry = rig.file("/pub/a.txt", "done");
    const auto first = rig.drop(entry, rig.at("a.txt"));
    const UUID job = rig.queuedJob();
    ASSERT_TRUE(rig.publishOnce(job, TransferState::Case::completed));
    ASSERT_TRUE(waitUntil([&] { return first->calls == 1; }));

    // The job is already completed and published, and the test runs no further refresh, so the
    // answer has to come from the job's present state.
    const URL published = runToEnd(rig.model->awaitPromisedDownload(job, {}));
    EXPECT_EQ(published.fileSystemPath(), (rig.folder.path() / "a.txt").string());
    EXPECT_TRUE(rig.model->promiseWaiters().empty());
}

TEST(QuillmereModelPromisedDownload, TwoPromisesOfOneJobEndInTheSameRefresh) {
    PromiseRig rig;
    const RemoteEntry entry = rig.file("/pub/a.txt", "shared");
    // Holds the first download open, so that the second drop meets a job that has not completed.
    const auto gate = rig.server.blockRead("/pub/a.txt");
    const auto first = rig.drop(entry, rig.at("a.txt"));
    const UUID job = rig.queuedJob();
    // The same entry into the same place matches the queued job.
    const auto second = rig.drop(entry, rig.at("a.txt"));
    ASSERT_TRUE(waitUntil([&] { return rig.model->promiseWaiters().size() == 2; }));
    gate->release();
    ASSERT_TRUE(waitUntil([&] { return rig.engineState(job) == TransferState::Case::completed; }));
    // The engine is done, but without a refresh neither target has been told.
    EXPECT_EQ(first->calls + second->calls, 0);

    runToEnd(rig.model->refresh());
    EXPECT_TRUE(rig.model->promiseWaiters().empty());
    ASSERT_TRUE(waitUntil([&] { return first->calls == 1 && second->calls == 1; }));
    EXPECT_FALSE(first->error);
    EXPECT_FALSE(second->error);
}

TEST(QuillmereModelPromisedDownload, ShutDownEndsAWaitingPromiseAsCancelledAndRefusesNewOnes) {
    PromiseRig rig;
    const RemoteEntry entry = rig.file("/pub/a.txt", "content");
    const auto gate = rig.server.blockRead("/pub/a.txt");
    const auto waiting = rig.drop(entry, rig.at("a.txt"));
    // Waits for the promise to register, so that the shutdown meets one that is truly waiting.
    ASSERT_TRUE(waitUntil([&] { return rig.model->promiseWaiters().size() == 1; }));

    runToEnd(rig.model->shutdown());
    ASSERT_TRUE(waitUntil([&] { return waiting->calls == 1; }));
    EXPECT_TRUE(waiting->as<UserCancelledError>());
    EXPECT_TRUE(rig.model->promiseWaiters().empty());
    EXPECT_TRUE(waitUntil([&] { return rig.model->promiseTasks().empty(); }));
    EXPECT_FALSE(rig.model->errorMessage());

    // After the shutdown one turn of the posted work is enough for the answer, as no engine is
    // involved.
    const auto late = rig.drop(entry, rig.at("b.txt"));
    testing::runPosted();
    EXPECT_EQ(late->calls, 1);
    EXPECT_TRUE(late->as<UserCancelledError>());
    // Released only now: the shutdown above had to finish with the read still blocked.
    gate->release();
}

} // namespace
} // namespace quillmere
