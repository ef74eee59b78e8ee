/*
 * Checks that a transfer queue stored as one JSON file plus a journal of later changes reads back
 * exactly. A typical test changes a TransferQueue, opens a fresh store on the same path and
 * compares that snapshot with the one in memory. A journal line carries a checksum, and the header
 * ties the journal to one queue file by its hash, so folding the journal means writing the file
 * anew and starting over. Other tests cut, damage or swap the journal, kill a writing process,
 * make a write fail, and hold one halfway while commits go on.
 */
#include "QuillmereCore/Crypto.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "QuillmereTransfers/Queue/TransferQueue.h"
#include "QuillmereTransfers/Queue/TransferQueueError.h"
#include "QuillmereTransfers/Queue/TransferQueueStore.h"
#include "support/InMemoryTransferQueueStore.h"
#include "support/TemporaryDirectory.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <random>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

// A queue kept in a data folder's "transfers.json" and its journal.
struct StoredQueue {
    // The members build on one another in this order: path from folder, store from path, queue
    // from store. Destruction runs backwards, so the folder is removed after the queue and store
    // have let go of it.
    TemporaryDirectory folder;
    fs::path path = folder / "transfers.json";
    fs::path journal = folder / "transfers.journal";
    std::shared_ptr<JSONTransferQueueStore> store = std::make_shared<JSONTransferQueueStore>(path);
    std::shared_ptr<TransferQueue> queue = std::make_shared<TransferQueue>(store);
    ConnectionInstance instance = makeInstance(3);
    // A fixed clock that tests move forward themselves, so nothing depends on the real time.
    Date now{800000000};

    // The jobs made below carry this instance's id, so it is added before any of them.
    StoredQueue() { queue->addInstance(instance); }

    // Adds all jobs in one call and returns their ids in the order of the outcomes. The parameter
    // hides the member of the same name: here it is the remote path's prefix, which some tests
    // make very long to get long records.
    std::vector<UUID> enqueue(int count, const std::string& folder = "/srv") {
        std::vector<TransferJob> jobs;
        for (int index = 0; index < count; ++index) {
            jobs.push_back(makeJob(instance.id, folder + "/file" + std::to_string(index) + ".bin",
                                   "file" + std::to_string(index) + ".bin", 1000));
        }
        std::vector<UUID> ids;
        for (const EnqueueOutcome& outcome : queue->enqueue(jobs)) {
            ids.push_back(outcome.job.id);
        }
        return ids;
    }
    // The queue as a fresh store reads it from the folder.
    std::optional<TransferQueueSnapshot> stored() const { return JSONTransferQueueStore(path).load(); }
};

// Unsynced: for files a test reads back at once.
void writeText(const fs::path& path, std::string_view text) {
    // The temporary stream is flushed and closed at the end of this statement, so the text can be
    // read back right after it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A line is the first 8 bytes of the text's SHA-256 as 16 hex digits, a space, the text and a
// newline. Tests use it to forge records whose checksum is right.
std::string journalLine(const std::string& text) {
    return hexString(sha256(text).data(), 8) + " " + text + "\n";
}

// The header names its queue file by the full hash of the file's bytes. Another version number
// makes a header that looks as if a newer format had written it.
std::string headerLine(const fs::path& queueFile, int version = 1) {
    return journalLine(R"({"snapshot":")" + hexString(sha256(readFile(queueFile))) + R"(","version":)" +
                       std::to_string(version) + "}");
}

TEST(TransferQueueJournalTest, JobChangesGoToTheJournalAndAreReadBackOnTheQueueFile) {
    StoredQueue q;
    q.enqueue(3);
    // Kept to show that the changes below do not touch this file.
    const std::string queueFile = readFile(q.path);
    const auto attempts = q.queue->claimAttempts(q.now);
    ASSERT_EQ(attempts.size(), 3u);
    q.queue->recordProgress(attempts[0].job.id, attempts[0].id, 500, *attempts[0].job.remoteVersion);
    q.queue->pause(attempts[1].job.id);
    q.queue->remove(attempts[2].job.id);
    q.queue->finishCancellation({attempts[2].job.id, attempts[2].id});
    // The instances' changes, made to a queue that has a file already, go to the journal too.
    const ConnectionInstance added = makeInstance(2);
    q.queue->addInstance(added);
    q.queue->setConcurrencyLimit(5, added.id);

    EXPECT_EQ(readFile(q.path), queueFile) << "job changes leave the queue file alone";
    EXPECT_EQ(q.stored()->instances.size(), 2u);
    EXPECT_TRUE(fs::exists(q.journal));
    EXPECT_EQ(q.stored(), q.queue->snapshot());

    q.queue->compactStore();
    EXPECT_EQ(transferQueueSnapshotFromJson(json::parse(readFile(q.path))), q.queue->snapshot())
        << "compacted, the queue file alone holds the queue, in its usual form";
    // The journal stays in place but is emptied, header included, and the fresh store below must
    // read that as no further changes.
    EXPECT_EQ(fs::file_size(q.journal), 0u);
    EXPECT_EQ(q.stored(), q.queue->snapshot());
}

TEST(TransferQueueJournalTest, ACrashAtAnyByteOfTheLastRecordLosesOnlyThatChange) {
    StoredQueue q;
    const std::vector<UUID> ids = q.enqueue(4);
    const auto attempts = q.queue->claimAttempts(q.now);
    const TransferQueueSnapshot before = q.queue->snapshot();
    // The journal's length before the last record, so the cuts made from here on fall inside that
    // record alone.
    const auto start = fs::file_size(q.journal);
    q.queue->recordFailure(attempts[1].job.id, attempts[1].id, TransferFailure::retry(RetryReason::stalled),
                           q.now, "The connection stalled.");
    const TransferQueueSnapshot after = q.queue->snapshot();
    const std::string journal = readFile(q.journal);
    ASSERT_GT(journal.size(), start);

    TemporaryDirectory copy;
    const fs::path copied = copy / "transfers.json";
    // Runs from the record missing altogether to the record complete. The line counts once its
    // newline is there: one byte short, the change is still lost.
    for (std::size_t length = start; length <= journal.size(); ++length) {
        SCOPED_TRACE(length);
        // Both files are written again for each length, because the reopened queue below changes
        // the copy.
        writeText(copied, readFile(q.path));
        writeText(copy / "transfers.journal", std::string_view(journal).substr(0, length));
        ASSERT_EQ(JSONTransferQueueStore(copied).load(), length == journal.size() ? after : before);

        // Samples every 64th length and also the one that lacks just the newline. There a record
        // simply appended would join the torn line and be lost with it.
        if (length % 64 == 0 || length + 1 == journal.size()) {
            // The torn end is written over, never followed: the next change reads back whole.
            TransferQueue reopened(std::make_shared<JSONTransferQueueStore>(copied));
            reopened.pause(ids[3]);
            EXPECT_EQ(JSONTransferQueueStore(copied).load(), reopened.snapshot());
        }
    }
}

// A process killed at any moment while it changes the queue (a record half written, a fold half done)
// leaves a queue that reads back as it was after its last finished change or the one it was making, and
// the next process goes on from there.
TEST(TransferQueueJournalTest, AProcessKilledWhileChangingTheQueueLosesAtMostTheChangeBeingWritten) {
    StoredQueue q;
    // Long paths make records of 32 KiB, written by the kernel in pieces a kill can cut between, and a
    // queue file past the journal's smallest limit, so that folds come every few dozen changes.
    const std::vector<UUID> ids = q.enqueue(40, "/srv/" + std::string(32 * 1024, 'k'));
    // Folds the enqueued jobs into the queue file, so that the journal starts empty for the
    // changes to come.
    q.queue->compactStore();
    // Change n pauses or resumes one job: the queue after n changes is a function of n alone.
    const auto change = [&ids](TransferQueue& queue, int n) {
        const UUID& id = ids[static_cast<std::size_t>(n) % ids.size()];
        if ((static_cast<std::size_t>(n) / ids.size()) % 2 == 0) {
            queue.pause(id);
        } else {
            queue.resume(id);
        }
    };
    // Takes the same changes without any file, and so tells what the stored queue should be after
    // a given number of them.
    TransferQueue model(std::make_shared<InMemoryTransferQueueStore>(q.queue->snapshot()));
    int modelled = 0; // changes applied to the model
    int done = 0;     // changes the stored queue holds
    // The fixed seed repeats the same draws in each run, though the moment a kill strikes still
    // varies.
    std::mt19937 random(17);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int pipeEnds[2];
        ASSERT_EQ(::pipe(pipeEnds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeEnds[0]);
            // The child leaves through _exit alone. If it returned into the test, it would run the
            // destructors of objects copied from the parent, the temporary folder's among them,
            // and go on with the other tests.
            try {
                TransferQueue queue(std::make_shared<JSONTransferQueueStore>(q.path));
                // Starts at the first change the stored queue does not hold yet, as a process
                // taking over would.
                for (int n = done;; ++n) {
                    change(queue, n);
                    // Sent after the change has returned, so a number in the pipe means that this
                    // change is finished and has to survive the kill.
                    if (::write(pipeEnds[1], &n, sizeof n) != sizeof n) {
                        ::_exit(2);
                    }
                }
            } catch (...) {
                ::_exit(1);
            }
        }
        ::close(pipeEnds[1]);
        // Lets between 1 and 40 changes past the first one finish before the kill is prepared.
        const int wanted = done + std::uniform_int_distribution(1, 40)(random);
        // Nothing is acknowledged in this round yet, and the last change known to be stored is the
        // one before done.
        int acknowledged = done - 1;
        int read = 0;
        while (acknowledged < wanted && ::read(pipeEnds[0], &read, sizeof read) == sizeof read) {
            acknowledged = read;
        }
        // A pause of up to 3 ms lets the kill land anywhere in a later change or fold.
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution(0, 3000)(random)));
        ::kill(child, SIGKILL);
        // Collects numbers sent before the kill but not read yet. The loop ends at end of file,
        // which can come because the parent has closed its own copy of the writing end.
        while (::read(pipeEnds[0], &read, sizeof read) == sizeof read) {
            acknowledged = read;
        }
        ::close(pipeEnds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child that ended with status 1 or 2 met an exception or a failed pipe write, and the
        // round would prove nothing.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the changing process ended by itself, status " << status;

        const std::optional<TransferQueueSnapshot> stored = q.stored();
        ASSERT_TRUE(stored);
        // Brings the model up to the last acknowledged change. With 12 acknowledged, modelled ends
        // at 13.
        for (; modelled <= acknowledged; ++modelled) {
            change(model, modelled);
        }
        // The change after the last acknowledged one may have reached the disk before the kill cut
        // off its message. One further change is therefore allowed, and after it the two must
        // agree.
        if (*stored != model.snapshot()) {
            change(model, modelled++);
            ASSERT_EQ(*stored, model.snapshot()) << "neither the last finished change nor the next";
        }
        // Both now hold the same changes, so the next child goes on with the number that follows.
        done = modelled;
    }
}

TEST(TransferQueueJournalTest, AThousandChangesReadBackAsTheQueueInMemoryAndTheJournalIsFolded) {
    StoredQueue q;
    // Long paths make every record long, so that the journal outgrows its limit within the thousand.
    const std::vector<UUID> ids = q.enqueue(8, "/srv/" + std::string(1024, 'p'));
    int changes = 0;
    bool folded = false;
    while (changes < 1000) {
        const std::vector<TransferAttempt> attempts = q.queue->claimAttempts(q.now);
        // A claim counts as one change however many jobs it takes, and an empty one counts as
        // none.
        changes += attempts.empty() ? 0 : 1;
        for (const TransferAttempt& attempt : attempts) {
            q.queue->recordProgress(attempt.job.id, attempt.id, static_cast<std::uint64_t>(changes % 1000),
                                    *attempt.job.remoteVersion);
            q.queue->recordFailure(attempt.job.id, attempt.id,
                                   TransferFailure::retry(RetryReason::connectionLost), q.now,
                                   "Lost after " + std::to_string(changes) + " changes");
            // One for the progress and one for the failure.
            changes += 2;
        }
        // One second more than the longest retry delay, so the jobs that just failed are due again
        // in the next turn.
        q.now = q.now.addingSeconds(61);
        q.queue->restart(ids[static_cast<std::size_t>(changes) % ids.size()]);
        ++changes;
        const auto journal = fs::file_size(q.journal);
        // Eight jobs keep the queue file small, so the smallest limit is the one that applies.
        EXPECT_LE(journal, JSONTransferQueueStore::minimumJournalLimit);
        // A record here holds a path of more than 1 KiB, so below 4096 bytes the journal can hold
        // but a few records. In the middle of this loop that means it has just started over.
        folded = folded || journal < 4096;
    }
    EXPECT_TRUE(folded) << "past its limit the journal is folded into the queue file and starts over";
    EXPECT_EQ(q.stored(), q.queue->snapshot());
}

TEST(TransferQueueJournalTest, ANewerOrBrokenJournalFailsLaunchWithTheQueuesErrorAndIsLeftAlone) {
    using Case = TransferQueueError::Case;
    struct Broken {
        const char* name;
        // Gets the stored queue and the text of its intact journal, and returns the text to put in
        // the journal's place.
        std::function<std::string(const StoredQueue&, const std::string& journal)> journal;
        TransferQueueError expected;
    };
    const std::vector<Broken> cases{
        {"newer header", [](const StoredQueue& q, const std::string&) { return headerLine(q.path, 3); },
         TransferQueueError::unsupportedVersion(3)},
        {"a record damaged before the last",
         [](const StoredQueue&, const std::string& journal) {
             std::string damaged = journal;
             // Past the newline come 16 digits and a space, so this position lies in the text of
             // the first record and the flipped bit breaks its checksum. The sound record added
             // behind it matters: a damaged last record would pass for a torn end.
             damaged[damaged.find('\n') + 30] ^= 1;
             return damaged + journalLine(R"({"removed":[]})");
         },
         TransferQueueError(Case::invalidSnapshot)},
        {"a whole record that is no commit",
         [](const StoredQueue&, const std::string& journal) {
             // The checksum is right, so this cannot be taken for a torn end; it has to be refused
             // for what it says.
             return journal + journalLine(R"({"moved":[]})");
         },
         TransferQueueError(Case::invalidSnapshot)},
        {"a whole record that is no JSON",
         [](const StoredQueue&, const std::string& journal) { return journal + journalLine("{\"jobs\":["); },
         TransferQueueError(Case::invalidSnapshot)},
        {"a job without its state",
         [](const StoredQueue& q, const std::string& journal) {
             Json job = toJson(q.queue->snapshot().jobs[0]);
             job.erase("state");
             return journal + journalLine(R"({"jobs":[)" + json::serialize(job) + "]}");
         },
         TransferQueueError(Case::invalidSnapshot)},
        {"the removal of a job that is not there",
         [](const StoredQueue&, const std::string& journal) {
             return journal + journalLine(R"({"removed":[")" + UUID::random().uuidString() + R"("]})");
         },
         TransferQueueError(Case::invalidSnapshot)},
    };
    for (const Broken& c : cases) {
        SCOPED_TRACE(c.name);
        StoredQueue q;
        const std::vector<UUID> ids = q.enqueue(2);
        // Makes sure that the journal holds a header and at least one record for the cases to work
        // on.
        q.queue->pause(ids[0]);
        const std::string written = c.journal(q, readFile(q.journal));
        writeFileAtomically(q.journal, written);
        const std::string queueFile = readFile(q.path);
        try {
            TransferQueue reopened(std::make_shared<JSONTransferQueueStore>(q.path));
            ADD_FAILURE() << "the queue opened";
        } catch (const TransferQueueError& error) {
            EXPECT_EQ(error, c.expected) << error.diagnosticText();
        }
        // A failed launch changes neither file by a single byte, so what they hold is still there
        // for a later attempt.
        EXPECT_EQ(readFile(q.journal), written);
        EXPECT_EQ(readFile(q.path), queueFile);
    }
}

TEST(TransferQueueJournalTest, AJournalOfAnotherQueueFileIsIgnored) {
    // A crash after the queue file was written whole and before the journal started over leaves the old
    // journal behind: what it holds is in the new queue file already, and later changes overrode it.
    StoredQueue q;
    const std::vector<UUID> ids = q.enqueue(2);
    q.queue->pause(ids[0]);
    // Holds the pause but not the resume that follows, and its header names the queue file as it
    // was before the fold.
    const std::string oldJournal = readFile(q.journal);
    q.queue->resume(ids[0]);
    q.queue->compactStore();
    // Puts the old journal beside the new queue file. If it were followed, the first job would
    // come back paused.
    writeFileAtomically(q.journal, oldJournal);

    const TransferQueue reopened(std::make_shared<JSONTransferQueueStore>(q.path));
    EXPECT_EQ(reopened.snapshot(), q.queue->snapshot());
    EXPECT_EQ(reopened.job(ids[0])->state, TransferState::queued());

    fs::remove(q.path);
    EXPECT_EQ(q.stored(), std::nullopt) << "a journal without its queue file holds no queue";
}

TEST(TransferQueueJournalTest, AFailedWholeWriteLeavesNoLaterCommitUnderTheWrongFile) {
    // The folder sync after the rename fails: the new queue file may already be in place, so commits
    // appended under the old file's journal would be ignored at the next start.
    TemporaryDirectory folder;
    const fs::path path = folder / "transfers.json";
    bool failAfterRename = false;
    // Stands in for the store's way of writing the queue file. The file is complete when the error
    // is thrown, so the caller hears of a failure although the new contents are in place.
    const auto writer = [&](const fs::path& file, std::string_view contents) {
        writeFileAtomically(file, contents);
        // exchange clears the flag while reading it, so one write fails and the later ones
        // succeed.
        if (std::exchange(failAfterRename, false)) {
            throw std::system_error(EIO, std::generic_category(), "sync folder");
        }
    };
    const ConnectionInstance instance = makeInstance(3);
    std::vector<UUID> ids;
    TransferQueueSnapshot acknowledged;
    {
        TransferQueue queue(std::make_shared<JSONTransferQueueStore>(path, writer));
        queue.addInstance(instance);
        for (int index = 0; index < 3; ++index) {
            ids.push_back(
                queue.enqueue({makeJob(instance.id, "/srv/f" + std::to_string(index), "f", 1)}).at(0).job.id);
        }
        failAfterRename = true;
        EXPECT_THROW(queue.move(ids[2], ids[0]), std::system_error) << "a move writes the queue whole";
        // Both pauses are acknowledged after the failed write, so they must be found again
        // whichever queue file is now on disk.
        queue.pause(ids[0]);
        queue.pause(ids[1]);
        // Taken after the pauses; reopening must give just this state, including whatever order
        // the queue kept after the failed move.
        acknowledged = queue.snapshot();
    }
    const TransferQueue reopened(std::make_shared<JSONTransferQueueStore>(path));
    EXPECT_EQ(reopened.snapshot(), acknowledged);
    EXPECT_EQ(reopened.job(ids[0])->state, TransferState::paused());
    EXPECT_EQ(reopened.job(ids[1])->state, TransferState::paused());
}

TEST(TransferQueueJournalTest, CommitsAppendedTogetherShareOneEntryAndOneSync) {
    TemporaryDirectory folder;
    const fs::path path = folder / "transfers.json";
    JSONTransferQueueStore store(path);
    const ConnectionInstance instance = makeInstance(3);
    TransferQueueSnapshot queue;
    queue.instances.push_back(instance);
    store.save(queue);
    ASSERT_TRUE(store.load());
    // Counts finished lines, with a journal that does not exist yet counting as none.
    const auto journalLines = [&] {
        const std::string text = fs::exists(store.journalPath()) ? readFile(store.journalPath()) : "";
        return std::count(text.begin(), text.end(), '\n');
    };

    std::vector<TransferQueueStore::Ticket> tickets;
    for (int index = 0; index < 3; ++index) {
        queue.jobs.push_back(makeJob(instance.id, "/srv/f" + std::to_string(index), "f", 1));
        TransferQueueChange change;
        // The change points into the vector, and the next push_back may move its jobs elsewhere,
        // so the pointer is good for this one append.
        change.jobs.push_back(&queue.jobs.back());
        // The second argument hands over the whole queue on request, for the case that the store
        // needs more than the change.
        tickets.push_back(store.append(change, [&] { return queue; }));
    }
    EXPECT_EQ(journalLines(), 0) << "appended, not yet written";
    // Waiting for the last ticket covers the earlier ones, so a single wait writes all three
    // commits.
    store.waitUntilDurable(tickets.back());
    EXPECT_EQ(journalLines(), 2) << "the header and one entry of three commits";
    store.waitUntilDurable(tickets.front()); // durable already
    EXPECT_EQ(JSONTransferQueueStore(path).load(), queue);
}

// Hands everything to the queue file's store, and tells when a commit has been appended.
class AppendWatchingStore final : public TransferQueueStore {
public:
    explicit AppendWatchingStore(std::shared_ptr<JSONTransferQueueStore> store) : store_(std::move(store)) {}

    std::optional<TransferQueueSnapshot> load() override { return store_->load(); }
    void save(const TransferQueueSnapshot& snapshot) override { store_->save(snapshot); }
    Ticket append(const TransferQueueChange& change, const WholeQueue& wholeQueue) override {
        // The commit is passed on before the counter is locked and raised, so a waiter that sees
        // the new count knows the append has returned.
        const Ticket ticket = store_->append(change, wholeQueue);
        std::lock_guard lock(mutex_);
        ++appended_;
        changed_.notify_all();
        return ticket;
    }
    void waitUntilDurable(Ticket ticket) override { store_->waitUntilDurable(ticket); }
    bool needsRollback() const override { return store_->needsRollback(); }
    Ticket lastDurable() const override { return store_->lastDurable(); }
    void rolledBack() override { store_->rolledBack(); }
    void compact(const TransferQueueSnapshot& snapshot) override { store_->compact(snapshot); }

    std::size_t appended() {
        std::lock_guard lock(mutex_);
        return appended_;
    }
    // Returns false after 30 seconds, so a commit that is blocked fails the test and does not hang
    // it.
    bool waitForAppends(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return appended_ >= count; });
    }

private:
    const std::shared_ptr<JSONTransferQueueStore> store_;
    // Guards the counter alone; calls into the wrapped store are made without holding it.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t appended_ = 0;
};

TEST(TransferQueueJournalTest, CommitsGoOnWhileTheQueueIsWrittenWholeAndFollowIt) {
    TemporaryDirectory folder;
    const fs::path path = folder / "transfers.json";
    std::mutex mutex;
    std::condition_variable changed;
    // While this is set, the writer stops before it touches the file. It and the flag below are
    // read and written under the mutex.
    bool hold = false;
    bool writing = false;
    const auto writer = [&](const fs::path& file, std::string_view contents) {
        std::unique_lock lock(mutex);
        writing = true;
        changed.notify_all();
        // Waiting releases the mutex, which lets the test look at the flags and later clear the
        // hold.
        changed.wait(lock, [&] { return !hold; });
        writing = false;
        writeFileAtomically(file, contents);
    };
    const auto store =
        std::make_shared<AppendWatchingStore>(std::make_shared<JSONTransferQueueStore>(path, writer));
    TransferQueue queue(store);
    const ConnectionInstance instance = makeInstance(3);
    queue.addInstance(instance);
    queue.enqueue({makeJob(instance.id, "/srv/a", "a", 1000), makeJob(instance.id, "/srv/b", "b", 1000)});
    const std::vector<TransferAttempt> attempts = queue.claimAttempts(Date{800000000});
    ASSERT_EQ(attempts.size(), 2u);
    const TransferQueueSnapshot before = queue.snapshot();

    {
        std::lock_guard lock(mutex);
        // Set after the setup is done, so the whole writes made until now went through unhindered.
        hold = true;
    }
    // Runs on its own thread because the move does not return until the writer is let go.
    auto move = std::async(std::launch::async, [&] { queue.move(attempts[1].job.id, attempts[0].job.id); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return writing; }))
            << "a new order is written whole";
    }
    // Read once the move is already in the writer, so the next append counted belongs to the
    // progress below.
    const std::size_t appended = store->appended();
    auto progress = std::async(std::launch::async, [&] {
        return queue.recordProgress(attempts[0].job.id, attempts[0].id, 500, *attempts[0].job.remoteVersion);
    });
    // The whole write holds no lock of the queue's: the next commit is taken while it runs, and readers
    // see the queue as it was before the move until the move is durable.
    EXPECT_TRUE(store->waitForAppends(appended + 1));
    EXPECT_EQ(queue.snapshot(), before);
    {
        std::lock_guard lock(mutex);
        hold = false;
        changed.notify_all();
    }
    // get rethrows what the move threw, so a failure on the other thread is not missed.
    move.get();
    EXPECT_TRUE(progress.get());

    // The progress, acknowledged after the move, is on disk behind it.
    const std::optional<TransferQueueSnapshot> stored = JSONTransferQueueStore(path).load();
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, queue.snapshot());
    ASSERT_EQ(stored->jobs.size(), 2u);
    // The move put the second job ahead of the first, so the progress of the first job is found at
    // index 1.
    EXPECT_EQ(stored->jobs[0].id, attempts[1].job.id);
    EXPECT_EQ(stored->jobs[1].durableByteCount, 500u);
}

} // namespace
} // namespace quillmere::testing
