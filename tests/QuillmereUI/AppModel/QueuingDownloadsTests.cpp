/*
 * Checks how the model turns selected remote entries into queued downloads, how it moves a stopped
 * download to another folder, and how user operations share refreshes. DownloadModel puts a model
 * over a prepared queue, with a resolver that counts folder access and a picker that gives the
 * test's answer. The checks compare the queue itself, the model's published transfers, which
 * follow it at a refresh, and the log. Work passed to enqueue or perform is run to its end on the
 * spot. chooseDownload and locateDestination return earlier, so after them a test runs the posted
 * work or waits for a result it can see.
 */
#include "ModelFixture.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereTransfers/Disk/DestinationPublicationError.h"
#include "QuillmereTransfers/Job/DownloadError.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/FakeFolderPicker.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

// Grants every access and counts the grants and their ends.
class CountingDestinationResolver final : public DestinationResolver {
public:
    // The recorded directory passes through unchanged; a bookmark in the destination plays no
    // part.
    URL resolve(const DownloadDestination& destination) override { return destination.directory; }
    bool startAccessing(const URL&) override {
        ++started;
        return true;
    }
    void stopAccessing(const URL&) noexcept override { ++stopped; }

    // Atomic, so that calls from another thread are counted correctly too. Once no access is open,
    // both counts are equal.
    std::atomic<int> started = 0;
    std::atomic<int> stopped = 0;
};

// A model over a queue with one connection instance, a folder to download into, counted folder access and
// panels the test answers.
struct DownloadModel : ModelWithQueue {
    ConnectionInstance instance;
    testing::TemporaryDirectory downloads{"quillmere-downloads-"};
    std::shared_ptr<CountingDestinationResolver> resolver;
    std::shared_ptr<testing::FakeFolderPicker> picker;

    // The base is built before the members, so the lambda has to use the parameters, which hide
    // the members of the same names: the members hold nothing yet at that point. The services and
    // the members end up sharing one resolver and one picker, which lets a test see what the model
    // did with them.
    explicit DownloadModel(
        ConnectionInstance instance = testing::makeInstance(), std::vector<TransferJob> jobs = {},
        std::shared_ptr<CountingDestinationResolver> resolver =
            std::make_shared<CountingDestinationResolver>(),
        std::shared_ptr<testing::FakeFolderPicker> picker = std::make_shared<testing::FakeFolderPicker>())
        : ModelWithQueue(queueOf({instance}, std::move(jobs)),
                         [&](QuillmereModel::Services& services) {
                             services.destinationResolver = resolver;
                             services.folderPicker = picker;
                         }),
          instance(instance), resolver(resolver), picker(picker) {}
};

// Places the entry directly under /srv, so "a.pdf" gets the path "/srv/a.pdf". Size and date stay
// unset unless given, as in a listing that does not tell them.
RemoteEntry entry(std::string name, RemoteEntryKind kind, std::optional<std::uint64_t> size = std::nullopt,
                  std::optional<Date> date = std::nullopt, bool approximate = false) {
    RemoteEntry remote;
    // Comes before the next line, which moves the name away.
    remote.path = "/srv/" + name;
    remote.name = std::move(name);
    remote.kind = kind;
    remote.byteCount = size;
    remote.modificationDate = date;
    remote.dateIsApproximate = approximate;
    return remote;
}

TEST(QuillmereModelQueuing, MakesOneQueuedJobPerFileOrFolderWithTheVersionTheListingGives) {
    // The half second makes a lost fraction visible: a date cut to 700000000 would not compare
    // equal.
    const Date exact{700000000.5};
    const std::vector<RemoteEntry> entries = {
        entry("exact.pdf", RemoteEntryKind::file, 1200, exact),
        entry("approximate.pdf", RemoteEntryKind::file, 300, exact, true),
        entry("unsized.pdf", RemoteEntryKind::file, std::nullopt, exact),
        entry("folder", RemoteEntryKind::directory, 4096, exact),
        entry("link", RemoteEntryKind::symbolicLink, 10, exact),
        entry("device", RemoteEntryKind::other),
    };
    struct Expected {
        std::string remotePath;
        RemoteEntryKind kind;
        std::optional<RemoteFileVersion> version;
    };
    // Six entries give four jobs, as the link and the entry of kind other are passed over. A
    // version needs a size, so unsized.pdf has none despite its date. An approximate date is
    // dropped while the size of 300 stays. The folder has no version, though its listing gave 4096
    // bytes and a date.
    const std::vector<Expected> expected = {
        {"/srv/exact.pdf", RemoteEntryKind::file, RemoteFileVersion{1200, exact}},
        {"/srv/approximate.pdf", RemoteEntryKind::file, RemoteFileVersion{300, std::nullopt}},
        {"/srv/unsized.pdf", RemoteEntryKind::file, std::nullopt},
        {"/srv/folder", RemoteEntryKind::directory, std::nullopt},
    };
    // The same selection runs once as a plain download and once with a promised name. Only the
    // file name and the source in the log may differ between the two.
    for (const std::optional<std::string>& promised :
         {std::optional<std::string>(), std::optional<std::string>("Dropped")}) {
        SCOPED_TRACE(promised.value_or("no promised name"));
        DownloadModel m;
        const std::vector<UUID> ids =
            runToEnd(m.model->enqueue(entries, m.instance.id, m.downloads.path(), promised));
        const std::vector<TransferJob> jobs = m.queue().snapshot().jobs;
        // Fatal on a mismatch, because the loop uses the index of a job to read the expected
        // values.
        ASSERT_EQ(jobs.size(), expected.size());
        for (std::size_t index = 0; index < jobs.size(); ++index) {
            const TransferJob& job = jobs[index];
            EXPECT_EQ(job.id, ids[index]);
            EXPECT_EQ(job.remotePath, expected[index].remotePath);
            EXPECT_EQ(job.kind, expected[index].kind);
            EXPECT_EQ(job.remoteVersion, expected[index].version);
            EXPECT_EQ(job.connectionInstanceID, m.instance.id);
            EXPECT_EQ(job.state, TransferState::queued());
            EXPECT_EQ(job.durableByteCount, 0u);
            EXPECT_EQ(job.destination.directory, URL::fileURL(m.downloads.path().string(), true));
            EXPECT_FALSE(job.destination.bookmark);
            // Without a promised name the last part of the remote path is used, so
            // "/srv/exact.pdf" gives "exact.pdf". With one, all four jobs are called "Dropped".
            EXPECT_EQ(job.destination.preferredFileName,
                      promised.value_or(std::filesystem::path(job.remotePath).filename().string()));
        }
        EXPECT_EQ(m.model->transfers().jobs, jobs); // refreshed
        const std::vector<std::string> logged = testing::appLog(*m.fakes.log, "Queued downloads");
        ASSERT_EQ(logged.size(), 1u);
        // Compares only the end of the line, because the instance and the job ids stand before it.
        EXPECT_TRUE(logged[0].ends_with(" added=4 matched=0 directory=" + m.downloads.path().string() +
                                        " source=" + (promised ? "filePromise" : "download")));
        // The engine opens the folder too, through the same resolver: every grant ends.
        EXPECT_GE(m.resolver->started, 1);
        EXPECT_EQ(m.resolver->stopped, m.resolver->started.load());
    }
}

TEST(QuillmereModelQueuing, CountsMatchedJobsAndEndsTheFolderAccessOnEveryPath) {
    {
        SCOPED_TRACE("links only");
        DownloadModel m;
        const auto ids = runToEnd(m.model->enqueue({entry("link", RemoteEntryKind::symbolicLink)},
                                                   m.instance.id, m.downloads.path(), std::nullopt));
        EXPECT_TRUE(ids.empty());
        // Nothing is queued, yet the line is still logged, with an empty job list and both counts
        // at 0.
        EXPECT_EQ(testing::appLog(*m.fakes.log, "Queued downloads"),
                  std::vector<std::string>{"Queued downloads instance=" + m.instance.id.uuidString() +
                                           " jobs=[] added=0 matched=0 directory=" +
                                           m.downloads.path().string() + " source=download"});
        EXPECT_EQ(m.resolver->stopped, m.resolver->started.load());
    }
    {
        SCOPED_TRACE("matched");
        DownloadModel m;
        const std::vector<RemoteEntry> entries = {entry("a.pdf", RemoteEntryKind::file, 10)};
        const auto first =
            runToEnd(m.model->enqueue(entries, m.instance.id, m.downloads.path(), std::nullopt));
        const auto again =
            runToEnd(m.model->enqueue(entries, m.instance.id, m.downloads.path(), std::nullopt));
        // The same entry for the same folder finds the job already there: its id is returned
        // again, and the log counts it as matched instead of added.
        EXPECT_EQ(again, first);
        EXPECT_TRUE(testing::appLog(*m.fakes.log, "Queued downloads")
                        .back()
                        .find("jobs=[" + first[0].uuidString() + "] added=0 matched=1") != std::string::npos);
        EXPECT_EQ(m.queue().snapshot().jobs.size(), 1u);
        // Each of the two calls needs access to the folder, even the one that adds no job.
        EXPECT_GE(m.resolver->started, 2);
        EXPECT_EQ(m.resolver->stopped, m.resolver->started.load());
    }
    {
        SCOPED_TRACE("refused by the queue");
        DownloadModel m;
        // Makes the queue refuse the job at its save. The folder has been opened by then, so its
        // access has to end while the exception is on its way out to the caller.
        m.store->setFailSaves(true);
        EXPECT_ANY_THROW(runToEnd(m.model->enqueue({entry("a.pdf", RemoteEntryKind::file, 10)}, m.instance.id,
                                                   m.downloads.path(), std::nullopt)));
        EXPECT_GE(m.resolver->started, 1);
        EXPECT_EQ(m.resolver->stopped, m.resolver->started.load());
        EXPECT_TRUE(testing::appLog(*m.fakes.log, "Queued downloads").empty());
    }
    {
        SCOPED_TRACE("no coordinator");
        testing::ModelTestServices fakes;
        // A lone brace is not valid JSON, so the saved transfers cannot be read. The file must be
        // there before the model is built. DownloadModel is not used here, since it would supply a
        // readable queue.
        writeFileAtomically(fakes.dataFolder() / "transfers.json", "{");
        auto resolver = std::make_shared<CountingDestinationResolver>();
        QuillmereModel::Services services = fakes.services();
        services.destinationResolver = resolver;
        QuillmereModel model(services);
        EXPECT_THROW(runToEnd(model.enqueue({entry("a.pdf", RemoteEntryKind::file, 10)}, UUID::random(),
                                            fakes.dataFolder(), std::nullopt)),
                     StartupDataError);
        // The call is refused before the folder is opened, so there is no access to end.
        EXPECT_EQ(resolver->started, 0);
    }
}

TEST(QuillmereModelQueuing, TheDownloadPanelQueuesTheChosenFolderOrChangesNothing) {
    const std::vector<RemoteEntry> entries = {entry("a.pdf", RemoteEntryKind::file, 10),
                                              entry("folder", RemoteEntryKind::directory)};
    {
        SCOPED_TRACE("cancelled");
        DownloadModel m;
        m.picker->answer(std::nullopt);
        m.model->chooseDownload(entries, m.instance.id, nullptr);
        // Without this turn the checks below would hold merely because nothing had run yet.
        testing::runPosted();
        ASSERT_EQ(m.picker->opened().size(), 1u);
        EXPECT_EQ(m.picker->opened()[0].names, (std::vector<std::string>{"a.pdf", "folder"}));
        EXPECT_TRUE(m.queue().snapshot().jobs.empty());
        EXPECT_TRUE(testing::appLog(*m.fakes.log, "Queued").empty());
        EXPECT_TRUE(testing::appLog(*m.fakes.log, "Destination").empty());
        EXPECT_EQ(m.resolver->started, 0);
    }
    {
        SCOPED_TRACE("nothing chosen to download");
        DownloadModel m;
        // An empty selection must not even open the panel.
        m.model->chooseDownload({}, m.instance.id, nullptr);
        EXPECT_TRUE(m.picker->opened().empty());
    }
    {
        SCOPED_TRACE("chosen");
        DownloadModel m;
        // Told once the published transfers hold the jobs, so that the lists can show them.
        std::vector<std::size_t> listedWhenTold;
        // Counts, at the moment of the signal, how many of the announced ids the published
        // transfers hold. With two entries, a signal sent after the refresh records 2, while one
        // sent before it would record 0.
        QObject::connect(m.model.get(), &QuillmereModel::jobsQueued, [&](const std::vector<UUID>& ids) {
            std::size_t listed = 0;
            for (const UUID& id : ids) {
                const auto& jobs = m.model->transfers().jobs;
                listed += std::count_if(jobs.begin(), jobs.end(),
                                        [&](const TransferJob& job) { return job.id == id; });
            }
            listedWhenTold.push_back(listed);
        });
        m.picker->answer(m.downloads.path());
        m.model->chooseDownload(entries, m.instance.id, nullptr);
        ASSERT_TRUE(waitUntil([&] { return !listedWhenTold.empty(); }));
        EXPECT_FALSE(m.model->errorMessage());
        EXPECT_EQ(listedWhenTold, std::vector<std::size_t>{2});
    }
    {
        SCOPED_TRACE("refused by the queue");
        DownloadModel m;
        m.store->setFailSaves(true);
        m.picker->answer(m.downloads.path());
        m.model->chooseDownload(entries, m.instance.id, nullptr);
        // chooseDownload has returned by the time the save fails, so the failure reaches the user
        // as a message and not the caller as an exception.
        ASSERT_TRUE(waitUntil([&] { return m.model->errorMessage().has_value(); }));
        EXPECT_EQ(testing::appLog(*m.fakes.log, "Destination/queue operation failed").size(), 1u);
        EXPECT_TRUE(m.queue().snapshot().jobs.empty());
    }
}

// A selection of 24 items, one of which has a name that is not UTF-8 (with a line break and a right-to-left
// override in it besides): the 23 others are queued, in their order, and the alert names the one left out
// in a form that shows every byte and control instead of acting on it.
TEST(QuillmereModelQueuing, AnUnusableNameLeavesOutOnlyItsOwnItemAndTheAlertNamesIt) {
    std::vector<RemoteEntry> entries;
    std::vector<std::string> queuable;
    for (int index = 0; index < 23; ++index) {
        queuable.push_back("photo-" + std::to_string(index) + ".jpg");
        entries.push_back(entry(queuable.back(), RemoteEntryKind::file, 10));
    }
    // The byte E9 opens a three-byte sequence in UTF-8, but here an "s" and a line feed follow it,
    // so neither one is valid. The item goes between photo-6 and photo-7: if queuing stopped at
    // it, the 16 items behind it would be missing.
    entries.insert(entries.begin() + 7, entry("r\xE9sum\xE9\n\u202Efdp.exe", RemoteEntryKind::file, 10));
    DownloadModel m;
    m.picker->answer(m.downloads.path());

    m.model->chooseDownload(entries, m.instance.id, nullptr);
    // The message is the last thing to appear, so the queue and the published transfers can be
    // read once it is there.
    ASSERT_TRUE(waitUntil([&] { return m.model->errorMessage().has_value(); }));

    std::vector<std::string> queued;
    for (const TransferJob& job : m.queue().snapshot().jobs) {
        queued.push_back(job.destination.preferredFileName);
    }
    EXPECT_EQ(queued, queuable);
    EXPECT_EQ(m.model->transfers().jobs.size(), queuable.size()) << "published before the alert";
    EXPECT_EQ(*m.model->errorMessage(),
              "\u201Cr\\x{E9}sum\\x{E9}\\u{000A}\\u{202E}fdp.exe\u201D was not queued. " +
                  DestinationPublicationError(DestinationPublicationError::Case::invalidFileName).message());
    const std::vector<std::string> logged = testing::appLog(*m.fakes.log, "Queued downloads");
    ASSERT_EQ(logged.size(), 1u);
    // One call leaves both traces in the log: the 23 items that were queued and, below, the one
    // failure.
    EXPECT_NE(logged[0].find(" added=23 matched=0 "), std::string::npos);
    EXPECT_EQ(testing::appLog(*m.fakes.log, "Destination/queue operation failed").size(), 1u);
}

TEST(QuillmereModelQueuing, LocatingAMovedDownloadAcceptsOnlyAFolderHoldingItsPartialData) {
    const ConnectionInstance instance = testing::makeInstance();
    const auto jobWith = [&](std::uint64_t durable, TransferState state) {
        TransferJob job = testing::makeJob(instance.id);
        job.durableByteCount = durable;
        job.state = std::move(state);
        return job;
    };
    // Makes the staging folder a download keeps its partial data in, named by the prefix, the
    // job's id and ".download". It stays empty, since its presence under the right name is enough
    // for the folder to be accepted.
    const auto stagingIn = [](const std::filesystem::path& folder, const TransferJob& job,
                              std::string prefix) {
        std::filesystem::create_directories(folder / (prefix + job.id.uuidString() + ".download"));
    };
    struct Case {
        const char* name;
        TransferJob job;
        const char* staging; // prefix of the staging folder made in the chosen folder; null: none
        // Read only while the job still exists, so it has no effect in the case that removes the
        // job.
        bool relocated;
        std::optional<TransferState::Case> state; // nullopt: removed
        bool failed;
    };
    const TransferState paused = TransferState::paused();
    const TransferState interrupted = TransferState::needsAttention(TransferIssue::interruptedRemoval);
    // With 500 durable bytes a download can go on only where those bytes are, so a folder without
    // its staging folder is refused and the job stays paused. With 0 bytes there is nothing to
    // find again, and any folder will do. For an interrupted removal, choosing a folder finishes
    // the removal instead of queuing the job again.
    const Case cases[] = {
        {"durable bytes, staging folder there", jobWith(500, paused), ".quillmere-", true,
         TransferState::Case::queued, false},
        {"durable bytes, no staging folder", jobWith(500, paused), nullptr, false,
         TransferState::Case::paused, true},
        {"durable bytes, older prefix", jobWith(500, paused), ".quillmore-", false,
         TransferState::Case::paused, true},
        {"no durable bytes: any folder", jobWith(0, paused), nullptr, true, TransferState::Case::queued,
         false},
        {"interrupted removal", jobWith(0, interrupted), nullptr, true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadModel m(instance, {c.job});
        const std::filesystem::path moved = m.downloads.path() / "moved";
        std::filesystem::create_directories(moved);
        if (c.staging) {
            stagingIn(moved, c.job, c.staging);
        }
        m.picker->answer(moved);
        m.model->locateDestination(c.job, nullptr);
        // The operation can end in three ways: with an error, with the job gone, or with a new
        // state. The error has to be among them, because a refused folder leaves the state at
        // paused and the wait would otherwise run out.
        ASSERT_TRUE(waitUntil([&] {
            const auto job = m.queue().job(c.job.id);
            return m.model->errorMessage() || !job || job->state != c.job.state;
        }));
        EXPECT_EQ(m.model->errorMessage().has_value(), c.failed);
        if (c.failed) {
            EXPECT_EQ(m.model->errorMessage(), std::string(DownloadError::invalidDestination().what()));
            EXPECT_EQ(testing::appLog(*m.fakes.log, "Destination/queue operation failed").size(), 1u);
        }
        const auto job = m.queue().job(c.job.id);
        // An expected state of nullopt stands for a removed job, so both sides must be present or
        // absent together.
        ASSERT_EQ(job.has_value(), c.state.has_value());
        if (job) {
            EXPECT_EQ(job->state.stateCase(), *c.state);
            // One comparison covers both outcomes: an accepted folder must be recorded, and a
            // refused one must not be.
            EXPECT_EQ(job->destination.directory == URL::fileURL(moved.string(), true), c.relocated);
            EXPECT_EQ(job->destination.preferredFileName, c.job.destination.preferredFileName);
        }
    }
    {
        SCOPED_TRACE("cancelled");
        const TransferJob job = jobWith(0, paused);
        DownloadModel m(instance, {job});
        // The picker was given no answer, which counts as a cancelled panel here.
        m.model->locateDestination(job, nullptr);
        testing::runPosted();
        // Compares the whole job, so a change to any compared field would show, not only one to
        // the state.
        EXPECT_EQ(m.queue().job(job.id), job);
        EXPECT_FALSE(m.model->errorMessage());
        EXPECT_TRUE(testing::appLog(*m.fakes.log, "Destination").empty());
    }
}

// The panel asks for the original folder only where the folder went missing or must be allowed again; where
// the disk refuses the download's name or its writes, it asks for a folder on another disk.
TEST(QuillmereModelQueuing, LocateFolderAsksForTheFolderTheCaseNeeds) {
    const ConnectionInstance instance = testing::makeInstance();
    // These jobs share one issue, so only the text of statusDetail tells the model which folder to
    // ask for.
    const auto unavailable = [&](std::optional<std::string> detail) {
        TransferJob job = testing::makeJob(instance.id);
        job.state = TransferState::needsAttention(TransferIssue::destinationUnavailable);
        job.statusDetail = std::move(detail);
        return job;
    };
    TransferJob interrupted = testing::makeJob(instance.id);
    interrupted.state = TransferState::needsAttention(TransferIssue::interruptedRemoval);
    struct Case {
        const char* name;
        TransferJob job;
        LocateFolderPurpose purpose;
    };
    // The details come from the errors and the coordinator themselves, so a change to their
    // wording reaches both sides. A missing detail falls back to the original folder, and so does
    // an interrupted removal, which has an issue of its own.
    const Case cases[] = {
        {"folder gone", unavailable(DownloadError::invalidDestination().what()),
         LocateFolderPurpose::original},
        {"folder to allow again", unavailable(std::string(TransferCoordinator::permissionDetail)),
         LocateFolderPurpose::original},
        {"no detail", unavailable(std::nullopt), LocateFolderPurpose::original},
        {"interrupted removal", interrupted, LocateFolderPurpose::original},
        {"name refused", unavailable(DestinationPublicationError::nameRefused("a:b.txt", EINVAL).what()),
         LocateFolderPurpose::anotherDisk},
        {"writes refused", unavailable(DownloadError::writeRefused().what()),
         LocateFolderPurpose::anotherDisk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadModel m(instance, {c.job});
        m.model->locateDestination(c.job, nullptr);
        // The picker records the panel even though it has no folder to answer with, and that
        // record is all this test needs.
        testing::runPosted();
        ASSERT_EQ(m.picker->opened().size(), 1u);
        EXPECT_FALSE(m.picker->opened()[0].download);
        EXPECT_EQ(m.picker->opened()[0].purpose, c.purpose);
    }
}

// Each panel opens where the user last chose a folder for its purpose; the one that locates a download's
// partial files first at the folder the download records.
TEST(QuillmereModelQueuing, FolderPanelsOpenWhereTheLastFolderForTheirPurposeWasChosen) {
    const ConnectionInstance instance = testing::makeInstance();
    const auto unavailable = [&](std::optional<std::string> detail) {
        TransferJob job = testing::makeJob(instance.id);
        // Used only as a place for a panel to start at; the test never creates this folder.
        job.destination.directory = URL::fileURL("/media/me/STICK/Downloads", true);
        job.state = TransferState::needsAttention(TransferIssue::destinationUnavailable);
        job.statusDetail = std::move(detail);
        return job;
    };
    const TransferJob moved = unavailable(DownloadError::invalidDestination().what());
    const TransferJob refused = unavailable(DownloadError::writeRefused().what());
    DownloadModel m(instance, {moved, refused});
    const std::vector<RemoteEntry> entries = {entry("a.pdf", RemoteEntryKind::file, 10)};
    using Paths = std::vector<std::filesystem::path>;
    const std::filesystem::path stick = m.downloads.path() / "stick";
    const std::filesystem::path located = m.downloads.path() / "located";
    const std::filesystem::path other = m.downloads.path() / "other disk";
    for (const auto& folder : {stick, located, other}) {
        std::filesystem::create_directory(folder);
    }
    // Runs the posted work first, so that the panel's answer is remembered before the next panel
    // opens. Returns the starting folders of the latest panel, in the order they are offered.
    const auto openedLast = [&] {
        testing::runPosted();
        return m.picker->opened().back().starts;
    };

    // Each pair of calls below works alike: the first panel shows the starts before anything was
    // chosen for its purpose, and its answer becomes a start of the second.
    m.picker->answer(stick);
    m.model->chooseDownload(entries, m.instance.id, nullptr);
    EXPECT_EQ(openedLast(), Paths{}) << "nothing chosen yet: the downloads folder";
    m.model->chooseDownload(entries, m.instance.id, nullptr);
    EXPECT_EQ(openedLast(), Paths{stick});

    m.picker->answer(located);
    m.model->locateDestination(moved, nullptr);
    EXPECT_EQ(openedLast(), Paths{"/media/me/STICK/Downloads"});
    // Passes the same unchanged copy of the job, so its recorded folder still comes first,
    // whatever the first call did to the queue. The folder chosen last follows it.
    m.model->locateDestination(moved, nullptr);
    EXPECT_EQ(openedLast(), (Paths{"/media/me/STICK/Downloads", located}));

    m.picker->answer(other);
    m.model->locateDestination(refused, nullptr);
    EXPECT_EQ(openedLast(), Paths{}) << "the recorded folder's disk refuses the download";
    // The recorded folder is still left out, and only the one chosen for this purpose is offered.
    m.model->locateDestination(refused, nullptr);
    EXPECT_EQ(openedLast(), Paths{other});

    // The picker would now answer with the other disk, but a panel's starts are settled before its
    // answer, so the folder from the first download is expected.
    m.model->chooseDownload(entries, m.instance.id, nullptr);
    EXPECT_EQ(openedLast(), Paths{stick}) << "each purpose keeps its own";
}

TEST(QuillmereModelQueuing, PerformRefreshesAfterSuccessAndShowsAFailureInstead) {
    ModelWithQueue m;
    const ConnectionInstance instance = testing::makeInstance();
    // The lambda captures by reference and its coroutine uses those captures while it runs.
    // runToEnd finishes it within this statement, before the lambda is destroyed.
    runToEnd(m.model->perform([&]() -> QCoro::Task<> {
        m.queue().addInstance(instance);
        co_return;
    }));
    EXPECT_EQ(m.model->transfers().instances, std::vector<ConnectionInstance>{instance});
    EXPECT_FALSE(m.model->errorMessage());

    // Taken after the successful operation, so that any refresh begun by the failing one would
    // change it.
    const std::int64_t generation = m.model->refreshGeneration();
    runToEnd(m.model->perform([&]() -> QCoro::Task<> {
        // The removal reaches the queue before the exception, so the queue and the published
        // transfers now differ. That makes a refresh visible below: it would bring the number of
        // instances from 1 to 0.
        m.queue().removeInstance(instance.id);
        throw std::runtime_error("The server went away.");
        // Never reached, but it makes the lambda a coroutine, so that the exception travels
        // through the task and is not thrown by the call itself.
        co_return;
    }));
    EXPECT_EQ(m.model->errorMessage(), "The server went away.");
    EXPECT_EQ(m.model->refreshGeneration(), generation);
    EXPECT_EQ(m.model->transfers().instances.size(), 1u); // left as the last refresh made it
    EXPECT_EQ(testing::appLog(*m.fakes.log, "User operation failed").size(), 1u);
}

// Clear Finished over many jobs runs one operation per job: those that end while the refresh after an earlier
// one runs share the refresh that follows it, and each returns only once a refresh that began after its
// change has ended.
TEST(QuillmereModelQueuing, OperationsEndingDuringARefreshShareTheNextOne) {
    const ConnectionInstance instance = testing::makeInstance();
    ModelWithQueue m(queueOf({instance}));
    // Holds the work handed to the pool until the test releases it, so a refresh can be stopped
    // halfway.
    auto pool = std::make_shared<HeldPoolExecutor>();
    ScopedPoolExecutor seam(pool);
    const auto adding = [&](const char* name) {
        TransferJob job = testing::makeJob(instance.id, std::string("/srv/") + name, name);
        // The job is captured by value, because the operation goes on after adding() has returned
        // and its local job is gone.
        return m.model->perform([&m, job]() -> QCoro::Task<> {
            m.queue().appendJobs({job});
            co_return;
        });
    };
    const std::int64_t generation = m.model->refreshGeneration();

    const auto first = launch(adding("a.pdf"));
    // The first operation has changed the queue, and its refresh is now held in the pool.
    ASSERT_TRUE(pool->waitForHeld(1));
    const auto second = launch(adding("b.pdf"));
    const auto third = launch(adding("c.pdf"));
    // The second and third have changed the queue as well, but neither began a refresh of its own:
    // the one under way started before their changes and cannot serve them.
    EXPECT_EQ(m.model->refreshGeneration(), generation + 1);

    // The first refresh runs to its end, and the next one starts at once.
    ASSERT_TRUE(waitUntil([&] {
        // Releases work only while the first refresh is the current one. A release after the
        // generation has moved to the second would let that one end too, and the checks that the
        // other two operations still wait would fail.
        if (m.model->refreshGeneration() == generation + 1) {
            pool->release();
        }
        return *first;
    }));
    EXPECT_EQ(m.model->refreshGeneration(), generation + 2);
    EXPECT_FALSE(*second);
    EXPECT_FALSE(*third);

    ASSERT_TRUE(testing::releaseUntil(*pool, [&] { return *second && *third; }));
    // Three operations took two refreshes: one for a.pdf, and one shared by b.pdf and c.pdf.
    EXPECT_EQ(m.model->refreshGeneration(), generation + 2);
    EXPECT_EQ(m.model->transfers().jobs.size(), 3u);
}

} // namespace
} // namespace quillmere
