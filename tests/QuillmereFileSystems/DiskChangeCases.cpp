#include "DiskChangeCases.h"

#include "QuillmereCore/Crypto.h"
#include "QuillmerePowerLoss/DownloadEngine.h"
#include "QuillmereTransfers/Disk/DownloadManifest.h"
#include "QuillmereTransfers/Download/FileCopier.h"
#include "QuillmereTransfers/Download/InterruptedDownloadSupport.h"
#include "QuillmereTransfers/Download/RemoteReadPipeline.h"
#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "support/LogRecorder.h"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace quillmere::testing {

namespace fs = std::filesystem;
using namespace interrupted;

namespace {

constexpr std::chrono::seconds patience{30};

std::string gatedFile(RemoteEntryKind kind) {
    return kind == RemoteEntryKind::file ? "/srv/big.bin" : "/srv/tree/big.bin";
}

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) {
        names.insert(item.path().filename().string());
    }
    return names;
}

// The visible names in the download folder (staging folders are hidden, and swept).
std::set<std::string> visibleNamesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const std::string& name : namesIn(folder)) {
        if (!name.starts_with(".")) {
            names.insert(name);
        }
    }
    return names;
}

std::uint64_t inodeOf(const fs::path& item) {
    struct stat status {};
    return ::lstat(item.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Where a download is held so that the test can pause it: at a read of the large file (every chunk before
// it durable, and the pieces before it in its chunk written), or once the whole file is written and the
// copy asks the server whether the file changed meanwhile (the last chunk durable or about to be, and the
// file not yet recorded as complete).
struct HoldPoint {
    const char* name;
    std::uint64_t servedSize; // of the large file
    std::optional<std::uint64_t>
        read; // held at the read from this offset; at the check after the copy when none
};

// The engine, with the download of the job's large file held at `hold`.
class HeldEngine {
public:
    HeldEngine(const fs::path& data, RemoteEntryKind kind,
               HoldPoint hold = {"after the first chunk", fileSize, FileCopier::chunkLength},
               std::shared_ptr<SystemLog> log = nullptr)
        : kind_(kind), hold_(hold),
          engine_(
              data,
              [this](FakeRemoteServer& server) {
                  serveSource(server);
                  server.addFile(gatedFile(kind_), servedBytes());
                  gate_ = hold_.read ? server.blockRead(gatedFile(kind_), hold_.read)
                                     : server.block(FakeOperation::fileAttributes, gatedFile(kind_));
              },
              {}, {}, std::move(log)) {}

    DownloadEngine& engine() { return engine_; }
    void release() { gate_->release(); }
    // The large file as the server holds it.
    Bytes servedBytes() const {
        return patternBytes(hold_.servedSize, kind_ == RemoteEntryKind::file ? 0 : folderFileSeed);
    }
    // The durable bytes of the large file once held, at least.
    std::uint64_t durableWhenHeld() const {
        const std::uint64_t written = hold_.read.value_or(hold_.servedSize);
        return written == hold_.servedSize ? hold_.servedSize - (hold_.servedSize % FileCopier::chunkLength)
                                           : written / FileCopier::chunkLength * FileCopier::chunkLength;
    }

    // Queues the job on `instance` and holds it (see hold).
    ::testing::AssertionResult queueAndHold(const ConnectionInstance& instance, const TransferJob& job,
                                            const fs::path& destination) {
        engine_.queue().addInstance(instance);
        engine_.coordinator().enqueue({job});
        return hold(job, destination);
    }

    // Starts the job and returns once it is held, with what was written before the hold in the partial
    // file and what the chunks before it hold durable, as its manifest in `destination` records.
    ::testing::AssertionResult hold(const TransferJob& job, const fs::path& destination) {
        engine_.coordinator().tick();
        if (!gate_->waitForArrivals(1, patience)) {
            return ::testing::AssertionFailure() << "the download never reached " << hold_.name;
        }
        const fs::path staging =
            DownloadWorkArea::stagingFolder(job.id, URL::fileURL(destination.string(), true)).path();
        const fs::path partialFile = kind_ == RemoteEntryKind::file
                                         ? destination / "big.bin.partial"
                                         : destination / "tree.partial" / "big.bin";
        const std::uint64_t written = hold_.read.value_or(hold_.servedSize);
        // The checks before the copy (the worker's, the copy's own) are let through.
        while (!hold_.read && sizeOf(partialFile) < written) {
            const std::shared_ptr<FakeGate> before = gate_;
            gate_ = engine_.server().block(FakeOperation::fileAttributes, gatedFile(kind_));
            before->release();
            if (!gate_->waitForArrivals(1, patience)) {
                return ::testing::AssertionFailure() << "the download never reached " << hold_.name;
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (durableOfGatedFile(staging) < durableWhenHeld() || sizeOf(partialFile) < written) {
            if (std::chrono::steady_clock::now() > deadline) {
                return ::testing::AssertionFailure()
                       << "the data before " << hold_.name << " was never written";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return ::testing::AssertionSuccess();
    }

    // Bytes of the large file read from `first` on, below `boundary` and from it.
    std::pair<std::uint64_t, std::uint64_t> readsSince(std::size_t first, std::uint64_t boundary) const {
        std::uint64_t below = 0;
        std::uint64_t after = 0;
        const std::vector<FakeReadRecord> reads = engine_.server().reads();
        for (std::size_t index = first; index < reads.size(); ++index) {
            if (reads[index].path == gatedFile(kind_)) {
                (reads[index].offset < boundary ? below : after) += reads[index].length;
            }
        }
        return {below, after};
    }

private:
    std::uint64_t durableOfGatedFile(const fs::path& staging) const {
        try {
            const DownloadManifest record = newestRecord(staging).value();
            for (const DownloadManifest::Entry& entry : record.entries) {
                if (entry.remotePath == gatedFile(kind_)) {
                    return entry.durableBytes;
                }
            }
        } catch (const std::exception&) {
            // Not written yet.
        }
        return 0;
    }

    static std::uint64_t sizeOf(const fs::path& file) {
        std::error_code error;
        const std::uintmax_t size = fs::file_size(file, error);
        return error ? 0 : size;
    }

    RemoteEntryKind kind_;
    HoldPoint hold_;
    std::shared_ptr<FakeGate> gate_;
    DownloadEngine engine_;
};

const char* describe(KeptChange change) {
    switch (change) {
    case KeptChange::shortened:
        return "shortened below what was durable";
    case KeptChange::replacedByAFolder:
        return "replaced by a folder";
    case KeptChange::replacedByRename:
        return "replaced by a file renamed over it";
    case KeptChange::deleted:
        return "deleted";
    case KeptChange::editedInPlace:
        return "edited in place";
    case KeptChange::editedKeepingTime:
        return "edited in place, its time kept";
    }
    return "";
}

// The file's text with 4 KiB rewritten inside its first chunk, away from the windows that a resume checks
// against the server.
std::string editedText(const fs::path& item) {
    std::string text = fileText(item);
    text.replace(FileCopier::chunkLength / 2, 4096, std::string(4096, 'E'));
    return text;
}

// Changes the folder download's large file at `item` as another hand does while the download waits.
void makeKeptChange(KeptChange change, const fs::path& item) {
    switch (change) {
    case KeptChange::shortened:
        fs::resize_file(item, fs::file_size(item) / 4);
        return;
    case KeptChange::replacedByAFolder:
        fs::remove(item);
        fs::create_directory(item);
        saveAsTheUser(item / "notes.txt", "the user's notes");
        return;
    case KeptChange::replacedByRename: {
        const fs::path saved = item.parent_path() / ".big.bin.swp";
        saveAsTheUser(saved, editedText(item));
        fs::rename(saved, item);
        return;
    }
    case KeptChange::deleted:
        fs::remove(item);
        return;
    case KeptChange::editedInPlace:
    case KeptChange::editedKeepingTime: {
        struct stat before {};
        ASSERT_EQ(::stat(item.c_str(), &before), 0);
        {
            std::fstream file(item, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(static_cast<std::streamoff>(FileCopier::chunkLength / 2));
            file.write(std::string(4096, 'E').data(), 4096);
            file.close();
            ASSERT_FALSE(file.fail());
        }
        if (change == KeptChange::editedKeepingTime) {
            const timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, item.c_str(), times, 0), 0);
        }
        return;
    }
    }
}

// What stands at `item`, bytes and names, to tell whether it changed.
std::map<std::string, std::string> whatIsAt(const fs::path& item) {
    return fs::is_directory(item) ? contentsBelow(item)
                                  : std::map<std::string, std::string>{{"", fileText(item)}};
}

// The folder download completed in place, its large file fetched anew beside the changed one, which stays
// as `changed` shows it; the download fetched that file whole once (and its rest at most once more, while
// the kept bytes were checked beside the transfer) and at most the small files besides.
void expectPublishedBesideTheChangedItem(const std::optional<TransferJob>& rested,
                                         const fs::path& destination,
                                         const std::map<std::string, std::string>& changed,
                                         const FakeRemoteServer& server, std::size_t firstRead = 0) {
    ASSERT_TRUE(rested && rested->state.is(TransferState::Case::completed))
        << (rested ? rested->statusDetail.value_or("") : "no job") << describeFolder(destination);
    ASSERT_NE(rested->state.completedDestination(), nullptr);
    EXPECT_EQ(rested->state.completedDestination()->lastPathComponent(), "tree");
    EXPECT_EQ(visibleNamesIn(destination), (std::set<std::string>{"tree", "tree.partial"}))
        << "the download started beside its partial folder:" << describeFolder(destination);
    const std::map<std::string, std::string> published = contentsBelow(destination / "tree");
    EXPECT_EQ(published.size(), 3u) << describeFolder(destination / "tree");
    ASSERT_TRUE(published.contains("big (2).bin")) << describeFolder(destination / "tree");
    EXPECT_EQ(bytesOf(published.at("big (2).bin")), patternBytes(fileSize, folderFileSeed));
    EXPECT_EQ(published.count("sub/small.txt") ? published.at("sub/small.txt") : "", "small");
    EXPECT_TRUE(published.contains("sub/empty"));
    EXPECT_EQ(whatIsAt(destination / "tree.partial" / "big.bin"), changed) << "the changed item was touched";
    EXPECT_THAT(rested->statusDetail.value_or(""),
                ::testing::HasSubstr("\u201C/srv/tree/big.bin\u201D was saved as \u201Cbig (2).bin\u201D"));
    std::uint64_t big = 0;
    std::uint64_t served = 0;
    const std::vector<FakeReadRecord> reads = server.reads();
    for (std::size_t index = firstRead; index < reads.size(); ++index) {
        big += reads[index].path == "/srv/tree/big.bin" ? reads[index].length : 0;
        served += reads[index].length;
    }
    // Fetched once, whole, beside the changed file; and where the check of the kept bytes read beside the
    // transfer, the rest of the changed file at most once more, into the rest file dropped when it failed.
    EXPECT_GE(big, fileSize) << "the changed file is fetched whole";
    EXPECT_LE(big, 2 * fileSize) << "the changed file is fetched whole once, and its rest at most once more";
    EXPECT_LE(served, big + 5) << "more than the changed file and the small ones fetched";
}

// The next start (resuming the job where `paused`) runs the job to rest, published beside the changed item
// (as expectPublishedBesideTheChangedItem), and never starts beside the partial folder; the download folder
// is emptied for the next case.
void startAndExpectPublishedBesideTheChangedItem(const fs::path& data, const TransferJob& job,
                                                 const fs::path& destination,
                                                 const std::map<std::string, std::string>& changed,
                                                 bool paused) {
    const auto log = LogRecorder::make();
    {
        DownloadEngine engine(data, serveSource, {}, {}, log);
        if (paused) {
            engine.coordinator().resume(job.id);
        }
        const std::optional<TransferJob> rested = engine.runToRest(job.id);
        EXPECT_TRUE(engine.sweep()) << "an attempt is still running";
        expectPublishedBesideTheChangedItem(rested, destination, changed, engine.server());
    }
    EXPECT_FALSE(log->contains("Download started beside an unproven partial item"));
    fs::remove_all(destination);
    fs::create_directory(destination);
}

} // namespace

std::string caseName(const UserFileCase& each) {
    return testName(each.fileSystem) + (each.then == UserThen::removesTheJob ? "_Remove" : "_Run");
}

std::string caseName(const EjectCase& each) {
    return testName(each.fileSystem) + (each.waiting == Waiting::paused ? "_Paused" : "_Queued");
}

std::string caseName(const KeptChangeCase& each) {
    std::string change = describe(each.change);
    std::string name;
    bool upper = true;
    for (const char c : change) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
            upper = true;
            continue;
        }
        name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return testName(each.fileSystem) + "_" + name +
           (each.between == Between::aQuit ? "_AfterAQuit" : "_Running");
}

void PrintTo(const KeptChangeCase& each, std::ostream* out) {
    *out << caseName(each);
}

std::vector<KeptChangeCase> keptChangeCases(const std::vector<FileSystemKind>& fileSystems) {
    std::vector<KeptChangeCase> cases;
    for (const FileSystemKind fileSystem : fileSystems) {
        for (const KeptChange change :
             {KeptChange::shortened, KeptChange::replacedByAFolder, KeptChange::replacedByRename,
              KeptChange::deleted, KeptChange::editedInPlace, KeptChange::editedKeepingTime}) {
            for (const Between between : {Between::nothing, Between::aQuit}) {
                cases.push_back({fileSystem, change, between});
            }
        }
    }
    return cases;
}

void PrintTo(const UserFileCase& each, std::ostream* out) {
    *out << caseName(each);
}

void PrintTo(const EjectCase& each, std::ostream* out) {
    *out << caseName(each);
}

void PausedDownloads::SetUp() {
    mount(GetParam().fileSystem, caseName(GetParam()));
}

void UserFilesAtThePartialName::SetUp() {
    mount(GetParam().fileSystem, caseName(GetParam()));
}

void ChangedKeptItems::SetUp() {
    mount(GetParam().fileSystem, "Kept_" + caseName(GetParam()));
}

void EditedPartialFiles::SetUp() {
    mount(GetParam(), "Edited_" + testName(GetParam()));
}

void UserItemsInsideThePartialFolder::SetUp() {
    mount(GetParam(), "UserItems_" + testName(GetParam()));
}

void OnOwnMount::mountOwn(FileSystemKind kind) {
    own = std::make_unique<OwnMount>(kind);
    const MountedFileSystem mounted = own->mounted();
    if (mounted.status == MountedFileSystem::Status::unavailable) {
        GTEST_SKIP() << harnessName(kind) << " cannot be mounted here: " << mounted.reason;
    }
    ASSERT_EQ(mounted.status, MountedFileSystem::Status::mounted) << mounted.reason;
    destination = mounted.mountPoint / "Downloads";
    fs::create_directory(destination);
}

void EjectedDisks::SetUp() {
    mountOwn(GetParam().fileSystem);
}

void RemountedDisks::SetUp() {
    mountOwn(GetParam().fileSystem);
}

void RemountedPublications::SetUp() {
    mountOwn(GetParam().fileSystem);
}

std::vector<FileSystemKill> publicationKillCases(const std::vector<FileSystemKind>& fileSystems) {
    // Where a file system cannot rename without replacing, a placeholder takes the final name first; where
    // its folders lose what they hold when renamed, a folder moves into it item by item.
    const KillStep steps[] = {
        {StagingStep::publicationPlanned, 1, "publicationPlanned"},
        {StagingStep::placeholderMade, 2, "placeholderUnderItsName"},
        {StagingStep::partMoved, 1, "firstPartMoved"},
        {StagingStep::partMoved, 3, "lastPartMoved"},
        {StagingStep::publicationMoved, 1, "publicationMoved"},
        {StagingStep::published, 1, "published"},
    };
    std::vector<FileSystemKill> cases;
    for (const FileSystemKind fileSystem : fileSystems) {
        for (const RemoteEntryKind kind : {RemoteEntryKind::file, RemoteEntryKind::directory}) {
            for (const KillStep& step : steps) {
                if (kind == RemoteEntryKind::directory || step.step != StagingStep::partMoved) {
                    cases.push_back({fileSystem, kind, step});
                }
            }
        }
    }
    return cases;
}

// A resume goes on in the partial item the run prepared, on a disk where nothing but this run's record of
// the item tells it is the download's, and fetches only what was not durable (and the two windows that
// check the resume point). Paused between two chunks; inside the last one, after some of its bytes were
// written (the pause cuts them off again); and once all of a file was written whose end lies inside a
// cluster of FAT, before it was recorded complete.
TEST_P(PausedDownloads, ResumeGoesOnInThePartialItemAndFetchesOnlyWhatWasMissing) {
    const FileSystemDownload& each = GetParam();
    constexpr std::uint64_t piece = RemoteReadPipeline::pieceLength;
    const HoldPoint pauses[] = {
        {"the read after the first chunk", fileSize, FileCopier::chunkLength},
        {"a read inside the last chunk", fileSize, 2 * FileCopier::chunkLength + 3 * piece},
        {"the check after its last bytes", 2 * FileCopier::chunkLength + 12'345, std::nullopt},
    };
    for (const HoldPoint& pause : pauses) {
        SCOPED_TRACE(std::string("paused at ") + pause.name);
        const ConnectionInstance instance = makeInstance(1);
        TransferJob job = downloadJobInto(destination, each.kind, instance.id);
        if (job.remoteVersion) {
            job.remoteVersion->byteCount = pause.servedSize;
        }
        HeldEngine held(data.path(), each.kind, pause);
        DownloadEngine& engine = held.engine();
        ASSERT_TRUE(held.queueAndHold(instance, job, destination));
        engine.coordinator().pause(job.id);
        ASSERT_TRUE(engine.pass()) << "the paused attempt is still running";
        ASSERT_TRUE(engine.queue().job(job.id)->state.is(TransferState::Case::paused));

        const std::size_t readsBefore = engine.server().reads().size();
        held.release();
        engine.coordinator().resume(job.id);
        const std::optional<TransferJob> rested = engine.runToRest(job.id);
        EXPECT_TRUE(engine.sweep()) << "an attempt is still running";

        ASSERT_TRUE(rested && rested->state.is(TransferState::Case::completed))
            << "the download folder holds:" << describeFolder(destination);
        const fs::path published = destination / downloadName(each.kind);
        EXPECT_EQ(bytesOf(fileText(each.kind == RemoteEntryKind::file ? published : published / "big.bin")),
                  held.servedBytes());
        if (each.kind == RemoteEntryKind::directory) {
            EXPECT_EQ(fileText(published / "sub" / "small.txt"), "small");
        }
        EXPECT_EQ(visibleNamesIn(destination), std::set<std::string>{downloadName(each.kind)})
            << "the resume started beside the partial item instead of going on in it:"
            << describeFolder(destination);
        const auto [below, after] = held.readsSince(readsBefore, held.durableWhenHeld());
        EXPECT_LE(below, 2 * FileCopier::verificationWindow) << "durable bytes fetched again";
        const std::uint64_t missing = pause.servedSize - held.durableWhenHeld();
        if (pause.read) {
            EXPECT_EQ(after, missing);
        } else {
            EXPECT_LE(after, missing) << "its last chunk may have been durable before the pause";
        }
        fs::remove_all(published);
    }
}

// A quit in order (the menu's, or SIGTERM's, which takes the same path) with a download paused or running,
// then a start: the download goes on in its partial item on every disk, the next start knowing the item only
// by what the manifest recorded of it, and fetches only what was not durable (and the two windows that check
// the resume point). Inside the first chunk, nothing is durable yet: the quit cuts the partial file back to
// nothing and records it so, and the next start goes on in it all the same.
TEST_P(PausedDownloads, AQuitAndAStartGoOnInThePartialItem) {
    const FileSystemDownload& each = GetParam();
    const HoldPoint holds[] = {
        {"after the first chunk", fileSize, FileCopier::chunkLength},
        {"inside the first chunk", fileSize, 3 * RemoteReadPipeline::pieceLength},
    };
    for (const auto& [hold, paused] : {std::pair(holds[0], true), std::pair(holds[0], false),
                                       std::pair(holds[1], true), std::pair(holds[1], false)}) {
        SCOPED_TRACE(std::string(paused ? "paused before the quit, held " : "running at the quit, held ") +
                     hold.name);
        const ConnectionInstance instance = makeInstance(1);
        const TransferJob job = downloadJobInto(destination, each.kind, instance.id);
        const fs::path staging =
            DownloadWorkArea::stagingFolder(job.id, URL::fileURL(destination.string(), true)).path();
        std::uint64_t durable = 0;
        {
            HeldEngine held(data.path(), each.kind, hold);
            DownloadEngine& engine = held.engine();
            ASSERT_TRUE(held.queueAndHold(instance, job, destination));
            if (paused) {
                engine.coordinator().pause(job.id);
                ASSERT_TRUE(engine.pass()) << "the paused attempt is still running";
            }
            engine.coordinator().shutdown();
            const DownloadManifest record = newestRecord(staging).value();
            for (const DownloadManifest::Entry& entry : record.entries) {
                if (entry.remotePath == gatedFile(each.kind)) {
                    durable = entry.durableBytes;
                }
            }
            ASSERT_GE(durable, held.durableWhenHeld());
        }

        DownloadEngine engine(data.path(), serveSource);
        if (paused) {
            engine.coordinator().resume(job.id);
        }
        const std::optional<TransferJob> rested = engine.runToRest(job.id);
        EXPECT_TRUE(engine.sweep()) << "an attempt is still running";

        ASSERT_TRUE(rested && rested->state.is(TransferState::Case::completed))
            << "the download folder holds:" << describeFolder(destination);
        EXPECT_EQ(visibleNamesIn(destination), std::set<std::string>{downloadName(each.kind)})
            << "the start began beside the partial item instead of going on in it:"
            << describeFolder(destination);
        const fs::path published = destination / downloadName(each.kind);
        if (each.kind == RemoteEntryKind::file) {
            expectPublishedFile(published);
        } else {
            expectPublishedFolder(published);
        }
        std::uint64_t below = 0;
        std::uint64_t after = 0;
        for (const FakeReadRecord& read : engine.server().reads()) {
            if (read.path == gatedFile(each.kind)) {
                (read.offset < durable ? below : after) += read.length;
            }
        }
        EXPECT_LE(below, 2 * FileCopier::verificationWindow) << "durable bytes fetched again";
        EXPECT_EQ(after, fileSize - durable) << "what was not durable is fetched once";
        fs::remove_all(published);
    }
}

// Paused after its first chunk, the partial file is rewritten in place (same length, its time moving or
// not) while the application keeps running, or after a quit: 4 KiB in the middle of its durable bytes,
// which no check against the server reads, or at its start, which one does. The Resume never takes those
// bytes for the download's: it starts again beside the partial file, which stays as the user left it,
// publishes the server's bytes, and says that the partial download changed, not the server. Unchanged, the
// partial file goes on in place.
TEST_P(EditedPartialFiles, AreNeverPublishedAndTheJobSaysThePartialDownloadChanged) {
    struct Edit {
        const char* name;
        std::optional<std::uint64_t> offset; // none: left as it was
        bool keepsTime;
    };
    const Edit edits[] = {
        {"in the middle", FileCopier::chunkLength / 2, false},
        {"in the middle, its time set back", FileCopier::chunkLength / 2 + 12'345, true},
        {"at the start", 0, false},
        {"not at all", std::nullopt, false},
    };
    const HoldPoint hold{"after the first chunk", fileSize, FileCopier::chunkLength};
    for (const Between between : {Between::aQuit, Between::nothing}) {
        for (const Edit& each : edits) {
            SCOPED_TRACE(std::string("edited ") + each.name +
                         (between == Between::aQuit ? " after a quit" : " while the application runs"));
            const ConnectionInstance instance = makeInstance(1);
            const TransferJob job = downloadJobInto(destination, RemoteEntryKind::file, instance.id);
            const std::string partialName = downloadName(RemoteEntryKind::file) + ".partial";
            const fs::path partial = destination / partialName;
            const auto log = LogRecorder::make();
            std::optional<HeldEngine> held;
            held.emplace(data.path(), RemoteEntryKind::file, hold, log);
            ASSERT_TRUE(held->queueAndHold(instance, job, destination));
            held->engine().coordinator().pause(job.id);
            ASSERT_TRUE(held->engine().pass()) << "the paused attempt is still running";
            if (between == Between::aQuit) {
                held->engine().coordinator().shutdown();
                held.reset();
            }
            const std::uint64_t durable = durableRecorded(destination, job.id);
            ASSERT_GE(durable, FileCopier::chunkLength);
            if (each.offset) {
                struct stat before {};
                ASSERT_EQ(::stat(partial.c_str(), &before), 0) << describeFolder(destination);
                std::fstream file(partial, std::ios::in | std::ios::out | std::ios::binary);
                file.seekp(static_cast<std::streamoff>(*each.offset));
                file.write(std::string(4096, 'E').data(), 4096);
                file.close();
                ASSERT_FALSE(file.fail());
                if (each.keepsTime) {
                    const timespec times[2] = {before.st_atim, before.st_mtim};
                    ASSERT_EQ(::utimensat(AT_FDCWD, partial.c_str(), times, 0), 0);
                }
            }
            const std::string left = fileText(partial);

            std::optional<TransferJob> rested;
            std::uint64_t below = 0;
            {
                std::optional<DownloadEngine> started;
                if (held) {
                    held->release();
                } else {
                    started.emplace(data.path(), serveSource, DownloadEngine::StoreWrapper{},
                                    StagingObserver{}, log);
                }
                DownloadEngine& engine = held ? held->engine() : *started;
                const std::size_t readsBefore = engine.server().reads().size();
                engine.coordinator().resume(job.id);
                rested = engine.runToRest(job.id);
                EXPECT_TRUE(engine.sweep()) << "an attempt is still running";
                const std::vector<FakeReadRecord> reads = engine.server().reads();
                for (std::size_t index = readsBefore; index < reads.size(); ++index) {
                    const FakeReadRecord& read = reads[index];
                    below += read.path == gatedFile(RemoteEntryKind::file) && read.offset < durable
                                 ? read.length
                                 : 0;
                }
            }
            held.reset();
            SCOPED_TRACE("the download folder holds:" + describeFolder(destination));
            ASSERT_TRUE(rested && rested->state.is(TransferState::Case::completed))
                << (rested ? rested->statusDetail.value_or("") : "no job");
            const fs::path published = destination / downloadName(RemoteEntryKind::file);
            expectPublishedFile(published);
            EXPECT_FALSE(log->contains("DownloadError.sourceChanged"));
            if (!each.offset) {
                EXPECT_EQ(visibleNamesIn(destination), std::set<std::string>{published.filename().string()});
                EXPECT_LE(below, 2 * FileCopier::verificationWindow) << "durable bytes fetched again";
                EXPECT_FALSE(rested->besideItem);
            } else {
                EXPECT_EQ(fileText(partial), left) << "the changed partial file is the user's now";
                EXPECT_EQ(rested->besideItem, partialName);
                EXPECT_TRUE(rested->besideItemChanged);
                EXPECT_TRUE(log->contains("reason=the partial download changed"));
                fs::remove(partial);
            }
            fs::remove_all(published);
        }
    }
}

// A folder's removal, cut short by a quit once it has taken the partial folder's first item, later than the
// download last sealed the folder (in another of FAT's two-second steps). The next start finishes it on every
// disk: what is left in the folder still shows what the download recorded of it, also where the folder's own
// time no longer does.
TEST_P(PausedDownloads, AFolderRemovalCutShortByAQuitIsFinishedAtTheNextStart) {
    const FileSystemDownload& each = GetParam();
    if (each.kind != RemoteEntryKind::directory) {
        GTEST_SKIP() << "a file's removal is one step";
    }
    const ConnectionInstance instance = makeInstance(1);
    const TransferJob job = downloadJobInto(destination, each.kind, instance.id);
    const fs::path partial = destination / "tree.partial";
    {
        HeldEngine held(data.path(), each.kind);
        DownloadEngine& engine = held.engine();
        ASSERT_TRUE(held.queueAndHold(instance, job, destination));
        engine.coordinator().pause(job.id);
        ASSERT_TRUE(engine.pass()) << "the paused attempt is still running";
        std::this_thread::sleep_for(std::chrono::milliseconds(2'100));
        // As the removal goes: recorded first, then item by item; the quit comes after the first.
        engine.queue().recordRemoval(job.id);
        fs::remove(partial / "big.bin");
        engine.coordinator().shutdown();
    }

    DownloadEngine engine(data.path(), serveSource);
    const std::optional<TransferJob> rested = engine.runToRest(job.id);
    EXPECT_FALSE(rested) << "the job stays: " << (rested ? rested->statusDetail.value_or("") : "")
                         << (rested ? rested->leftItem.value_or("") : "") << describeFolder(destination);
    EXPECT_TRUE(engine.sweep()) << "an attempt is still running";
    EXPECT_TRUE(fs::is_empty(destination)) << describeFolder(destination);
}

// A folder download paused once its large file has a durable chunk; another hand then changes that file,
// while the application keeps running or after a quit. The Resume proves the kept bytes as a start does,
// whatever the disk keeps of times and numbers: a changed file alone stays as it is and is fetched anew
// beside it, a deleted one is made again at its name and fetched; nothing of the other hand's is published,
// the rest goes on in place, and nothing starts beside the partial folder.
TEST_P(ChangedKeptItems, TheChangedFileAloneIsFetchedAgainAndTheFolderGoesOnInPlace) {
    const KeptChangeCase& each = GetParam();
    const ConnectionInstance instance = makeInstance(1);
    const TransferJob job = downloadJobInto(destination, RemoteEntryKind::directory, instance.id);
    const fs::path item = destination / "tree.partial" / "big.bin";
    const auto log = LogRecorder::make();
    std::optional<HeldEngine> held;
    held.emplace(data.path(), RemoteEntryKind::directory,
                 HoldPoint{"after the first chunk", fileSize, FileCopier::chunkLength}, log);
    ASSERT_TRUE(held->queueAndHold(instance, job, destination));
    held->engine().coordinator().pause(job.id);
    ASSERT_TRUE(held->engine().pass()) << "the paused attempt is still running";
    if (each.between == Between::aQuit) {
        held->engine().coordinator().shutdown();
        held.reset();
    }
    ASSERT_TRUE(fs::is_regular_file(item)) << describeFolder(destination);
    makeKeptChange(each.change, item);
    const bool gone = each.change == KeptChange::deleted;
    const std::map<std::string, std::string> changed =
        gone ? std::map<std::string, std::string>{} : whatIsAt(item);

    std::optional<DownloadEngine> started;
    if (held) {
        held->release();
    } else {
        started.emplace(data.path(), serveSource, DownloadEngine::StoreWrapper{}, StagingObserver{}, log);
    }
    DownloadEngine& engine = held ? held->engine() : *started;
    const std::size_t readsBefore = engine.server().reads().size();
    engine.coordinator().resume(job.id);
    const std::optional<TransferJob> rested = engine.runToRest(job.id);
    EXPECT_TRUE(engine.sweep()) << "an attempt is still running";
    SCOPED_TRACE("the download folder holds:" + describeFolder(destination));
    EXPECT_FALSE(log->contains("Download started beside an unproven partial item"));
    EXPECT_FALSE(log->contains("DownloadError.sourceChanged"));
    if (!gone) {
        expectPublishedBesideTheChangedItem(rested, destination, changed, engine.server(), readsBefore);
        return;
    }
    expectPublishedTree(rested, destination);
    EXPECT_EQ(visibleNamesIn(destination), std::set<std::string>{"tree"});
    std::uint64_t big = 0;
    const std::vector<FakeReadRecord> reads = engine.server().reads();
    for (std::size_t index = readsBefore; index < reads.size(); ++index) {
        big += reads[index].path == "/srv/tree/big.bin" ? reads[index].length : 0;
    }
    EXPECT_EQ(big, fileSize) << "the file that was gone is fetched once, whole";
}

// × on a paused download, at once or after a quit and a start: everything the download made goes, the files
// it made and had not written yet included, on every disk, and the job with it.
TEST_P(PausedDownloads, ARemovalTakesEverythingTheDownloadMade) {
    const FileSystemDownload& each = GetParam();
    for (const bool quitFirst : {false, true}) {
        SCOPED_TRACE(quitFirst ? "after a quit and a start" : "at once");
        const ConnectionInstance instance = makeInstance(1);
        const TransferJob job = downloadJobInto(destination, each.kind, instance.id);
        std::optional<HeldEngine> held;
        held.emplace(data.path(), each.kind);
        ASSERT_TRUE(held->queueAndHold(instance, job, destination));
        held->engine().coordinator().pause(job.id);
        ASSERT_TRUE(held->engine().pass()) << "the paused attempt is still running";
        std::optional<DownloadEngine> restarted;
        if (quitFirst) {
            held->engine().coordinator().shutdown();
            held.reset();
            restarted.emplace(data.path(), serveSource);
        }
        DownloadEngine& engine = quitFirst ? *restarted : held->engine();
        engine.coordinator().remove(job.id);
        ASSERT_TRUE(engine.pass());
        EXPECT_FALSE(engine.queue().job(job.id)) << "the job stays: " << describeFolder(destination);
        EXPECT_TRUE(engine.sweep()) << "an attempt is still running";
        EXPECT_TRUE(fs::is_empty(destination)) << describeFolder(destination);
    }
}

// The user deletes the prepared partial item and saves a file of their own under its name, which on bindfs
// and ntfs-3g takes the freed inode number. Neither a removal of the job nor its run touches that file.
TEST_P(UserFilesAtThePartialName, TheUsersFileIsNeitherRemovedNorWrittenInto) {
    const UserFileCase& each = GetParam();
    const ConnectionInstance instance = makeInstance(1);
    const TransferJob job = downloadJobInto(destination, RemoteEntryKind::file, instance.id);
    DownloadEngine engine(data.path(), serveSource);
    engine.queue().addInstance(instance);
    engine.coordinator().enqueue({job});
    const fs::path partial = destination / "big.bin.partial";
    ASSERT_TRUE(fs::exists(partial)) << "the job was not prepared:" << describeFolder(destination);

    const std::uint64_t prepared = inodeOf(partial);
    const std::string notes = "the user's notes, saved where the partial download was";
    bool tookTheNumber = false;
    for (int save = 0; save < 50 && !tookTheNumber; ++save) {
        fs::remove(partial);
        writeFileAtomically(partial, notes);
        tookTheNumber = inodeOf(partial) == prepared;
    }
    RecordProperty("usersFileTookThePartialItemsInodeNumber", tookTheNumber ? "yes" : "no");
    const std::uint64_t users = inodeOf(partial);

    if (each.then == UserThen::removesTheJob) {
        engine.coordinator().remove(job.id);
        ASSERT_TRUE(engine.pass());
        EXPECT_FALSE(engine.queue().job(job.id)) << "the job stays in the queue";
    } else {
        const std::optional<TransferJob> rested = engine.runToRest(job.id);
        ASSERT_TRUE(rested && rested->state.is(TransferState::Case::completed));
        expectPublishedFile(destination / "big.bin");
    }
    EXPECT_TRUE(engine.sweep());
    EXPECT_EQ(fileText(partial), notes) << "the user's file was written into or replaced";
    EXPECT_EQ(inodeOf(partial), users);
}

// Files the user saves inside the partial folder while the download runs stay where they were saved: the
// download's own items alone are published, under the download's name, and the log says what stayed.
// Where a folder moves as one, one that holds anything else moves item by item.
TEST_P(UserItemsInsideThePartialFolder, StayWhereTheyAreAndTheDownloadsOwnItemsArePublished) {
    const std::string usersText = "A note of the user's, saved inside the partial download folder.\n";
    const ConnectionInstance instance = makeInstance(1);
    const TransferJob job = downloadJobInto(destination, RemoteEntryKind::directory, instance.id);
    const fs::path partial = destination / "tree.partial";
    const auto log = LogRecorder::make();
    std::once_flag saved;
    std::optional<TransferJob> rested;
    {
        // Once the first data is on disk, every folder of the download is there.
        DownloadEngine engine(
            data.path(), serveSource, {},
            [&](StagingStep step) {
                if (step == StagingStep::progressSaved) {
                    std::call_once(saved, [&] {
                        saveAsTheUser(partial / "notes.txt", usersText);
                        saveAsTheUser(partial / "sub" / "notes.txt", usersText);
                    });
                }
            },
            log);
        engine.queue().addInstance(instance);
        engine.coordinator().enqueue({job});
        rested = engine.runToRest(job.id);
        EXPECT_TRUE(engine.sweep()) << "an attempt is still running";
    }
    SCOPED_TRACE("the download folder holds:" + describeFolder(destination));
    expectPublishedTree(rested, destination);
    EXPECT_EQ(fileText(partial / "notes.txt"), usersText);
    EXPECT_EQ(fileText(partial / "sub" / "notes.txt"), usersText);
    EXPECT_EQ(visibleNamesIn(partial), (std::set<std::string>{"notes.txt", "sub"}));
    EXPECT_EQ(visibleNamesIn(partial / "sub"), std::set<std::string>{"notes.txt"});
    EXPECT_EQ(log->messages(LogLevel::notice, "Partial download kept with items that are not the download's")
                  .size(),
              1u);
}

// A job that waits (paused, or queued with its partial item prepared) holds nothing open on its disk: the
// disk can be ejected. Plugged in again, the job goes on, or starts beside the old item where nothing tells
// it is the download's.
TEST_P(EjectedDisks, AJobThatWaitsLetsItsDiskGoAndGoesOnWhenItIsBack) {
    const EjectCase& each = GetParam();
    const ConnectionInstance instance = makeInstance(1);
    const TransferJob job = downloadJobInto(destination, RemoteEntryKind::file, instance.id);
    std::optional<TransferJob> rested;
    {
        HeldEngine held(data.path(), RemoteEntryKind::file);
        DownloadEngine& engine = held.engine();
        engine.queue().addInstance(instance);
        engine.coordinator().enqueue({job});
        ASSERT_TRUE(fs::exists(destination / "big.bin.partial"));
        if (each.waiting == Waiting::paused) {
            ASSERT_TRUE(held.hold(job, destination));
            engine.coordinator().pause(job.id);
            ASSERT_TRUE(engine.pass());
        }

        std::string error;
        ASSERT_TRUE(own->remount(error)) << "the disk could not be ejected: " << error;

        held.release();
        if (each.waiting == Waiting::paused) {
            engine.coordinator().resume(job.id);
        }
        rested = engine.runToRest(job.id);
        EXPECT_TRUE(engine.sweep()) << "an attempt is still running";
    }
    expectPublishedOnceUnderItsOwnName(rested, destination, RemoteEntryKind::file);
}

// Killed, then the disk mounted again, which numbers every item anew (sshfs, exfat-fuse): the number proves
// nothing either way, and what the download recorded of its partial item proves it. The next start goes on
// in place, nothing is left beside it, and only what was not durable is fetched again (with the two windows
// that check the resume point, and the small files that were in flight).
TEST_P(RemountedDisks, AKilledDownloadGoesOnInPlaceOnTheDiskMountedAgain) {
    const FileSystemDownload& each = GetParam();
    const ConnectionInstance instance = makeInstance(1);
    const TransferJob job = downloadJobInto(destination, each.kind, instance.id);

    const ChildRun child =
        runUntilKilled(job, instance, data.path(), {StagingStep::progressSaved, 1, "firstChunkSaved"});
    ASSERT_TRUE(child.killed()) << child.describe()
                                << "\nthe download folder holds:" << describeFolder(destination);
    const std::uint64_t durable = durableRecorded(destination, job.id);
    std::string error;
    ASSERT_TRUE(own->remount(error)) << error;

    const auto log = LogRecorder::make();
    std::optional<TransferJob> rested;
    std::uint64_t served = 0;
    {
        DownloadEngine engine(data.path(), serveSource, {}, {}, log);
        rested = engine.runToRest(job.id);
        served = bytesServed(engine.server());
        EXPECT_TRUE(engine.sweep()) << "an attempt is still running";
    }
    expectPublishedInPlace(rested, destination, each.kind);
    EXPECT_FALSE(log->contains("Download started beside an unproven partial item"));
    const std::uint64_t total = each.kind == RemoteEntryKind::file ? fileSize : fileSize + 5;
    EXPECT_LE(served, total - durable + 2 * FileCopier::verificationWindow) << "durable bytes fetched again";
}

// Killed once the folder download's large file has a durable chunk, the disk mounted again (numbering every
// item anew), and that file then changed by another hand: it alone stays as it is and is fetched anew beside
// it, and the folder goes on in place.
TEST_P(RemountedDisks, AFileChangedAfterAKillIsFetchedAgainBesideItAndTheFolderGoesOnInPlace) {
    const FileSystemDownload& each = GetParam();
    if (each.kind != RemoteEntryKind::directory) {
        GTEST_SKIP() << "a folder download's item";
    }
    for (const KeptChange change : {KeptChange::shortened, KeptChange::replacedByAFolder}) {
        SCOPED_TRACE(describe(change));
        const ConnectionInstance instance = makeInstance(1);
        const TransferJob job = downloadJobInto(destination, each.kind, instance.id);
        const fs::path item = destination / "tree.partial" / "big.bin";
        const ChildRun child =
            runUntilKilled(job, instance, data.path(), {StagingStep::progressSaved, 1, "firstChunkSaved"});
        ASSERT_TRUE(child.killed()) << child.describe()
                                    << "\nthe download folder holds:" << describeFolder(destination);
        std::string error;
        ASSERT_TRUE(own->remount(error)) << error;
        ASSERT_TRUE(fs::exists(item)) << describeFolder(destination);
        makeKeptChange(change, item);
        const std::map<std::string, std::string> changed = whatIsAt(item);

        startAndExpectPublishedBesideTheChangedItem(data.path(), job, destination, changed, false);
    }
}

// An earlier copy of the download lies at its name already (other bytes, the same sizes); the download is
// killed once its publication was planned there, and the disk mounted again numbers every item anew. The
// download's own payload still proves itself at its partial name: the earlier copy is never taken for the
// download, which is published beside it, and nothing else is left.
TEST_P(RemountedDisks, AnEarlierCopyAtThePlannedNameIsNeverTakenForTheDownload) {
    const FileSystemDownload& each = GetParam();
    const ConnectionInstance instance = makeInstance(1);
    const TransferJob job = downloadJobInto(destination, each.kind, instance.id);
    const std::string name = downloadName(each.kind);
    const std::string earlierBig(fileSize, 'e');
    if (each.kind == RemoteEntryKind::file) {
        saveAsTheUser(destination / name, earlierBig);
    } else {
        fs::create_directories(destination / name / "sub");
        saveAsTheUser(destination / name / "big.bin", earlierBig);
        saveAsTheUser(destination / name / "sub" / "small.txt", "SMALL");
        saveAsTheUser(destination / name / "sub" / "empty", "");
    }
    const auto earlierItems = [&] {
        return each.kind == RemoteEntryKind::file
                   ? std::map<std::string, std::string>{{name, fileText(destination / name)}}
                   : contentsBelow(destination / name);
    };
    const auto earlier = earlierItems();

    const ChildRun child = runUntilKilled(job, instance, data.path(),
                                          {StagingStep::publicationPlanned, 1, "publicationPlanned"});
    ASSERT_TRUE(child.killed()) << child.describe()
                                << "\nthe download folder holds:" << describeFolder(destination);
    std::string error;
    ASSERT_TRUE(own->remount(error)) << error;

    std::optional<TransferJob> rested;
    {
        DownloadEngine engine(data.path(), serveSource);
        rested = engine.runToRest(job.id);
        EXPECT_TRUE(engine.sweep()) << "an attempt is still running";
    }
    const std::string beside = each.kind == RemoteEntryKind::file ? "big (2).bin" : "tree (2)";
    ASSERT_TRUE(rested && rested->state.is(TransferState::Case::completed)) << describeFolder(destination);
    ASSERT_NE(rested->state.completedDestination(), nullptr);
    EXPECT_EQ(rested->state.completedDestination()->lastPathComponent(), beside)
        << "the earlier copy was reported as the download";
    EXPECT_EQ(earlierItems(), earlier) << "the earlier copy changed";
    if (each.kind == RemoteEntryKind::file) {
        expectPublishedFile(destination / beside);
    } else {
        expectPublishedFolder(destination / beside);
    }
    EXPECT_EQ(visibleNamesIn(destination), (std::set<std::string>{name, beside}))
        << "something was left beside the download:" << describeFolder(destination);
}

// Killed at a step of the publication, then the disk mounted again, which numbers every item anew (FAT,
// exFAT): another number proves nothing either way. What the download recorded of its complete payload
// proves it wherever the publication left it: the next start finishes the publication in place, fetches
// nothing again and leaves nothing beside it. Never a stop as moved or changed.
TEST_P(RemountedPublications, TheNextStartFinishesThePublicationInPlace) {
    const FileSystemKill& each = GetParam();
    const ConnectionInstance instance = makeInstance(1);
    const TransferJob job = downloadJobInto(destination, each.kind, instance.id);

    const ChildRun child = runUntilKilled(job, instance, data.path(), each.step);
    if (const std::optional<std::string> path = notOnThisPath(child, each.step)) {
        GTEST_SKIP() << *path;
    }
    ASSERT_TRUE(child.killed()) << child.describe()
                                << "\nthe download folder holds:" << describeFolder(destination);
    std::string error;
    ASSERT_TRUE(own->remount(error)) << error;

    std::optional<TransferJob> rested;
    std::size_t readsAfter = 0;
    {
        DownloadEngine engine(data.path(), serveSource);
        rested = engine.runToRest(job.id);
        readsAfter = engine.server().reads().size();
        EXPECT_TRUE(engine.sweep()) << "an attempt is still running";
    }
    SCOPED_TRACE("steps passed before the kill: " + child.steps);
    expectPublishedInPlace(rested, destination, each.kind);
    EXPECT_EQ(readsAfter, 0u) << "fetched again";
}

} // namespace quillmere::testing
