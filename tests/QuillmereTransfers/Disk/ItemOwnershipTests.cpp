#include "QuillmereTransfers/Disk/ItemOwnership.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadTestSupport.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadWorkArea.h"
#include "QuillmereTransfers/Disk/WorkArea/StagingFolderCleanup.h"
#include "QuillmereTransfers/Download/WrittenBytes.h"
#include "support/HidingIdentityAttributes.h"
#include "support/LogRecorder.h"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace quillmere::testing;
using Claim = ItemOwnership::Claim;
using Outcome = ItemOwnership::Outcome;
using Place = ItemOwnership::Place;

class ItemOwnershipTests : public ::testing::Test {
protected:
    TemporaryDirectory directory;
    fs::path folderPath = directory / "Downloads";
    fs::path stagingPath = folderPath / ".staging";
    std::shared_ptr<LogRecorder> log = LogRecorder::make();

    void SetUp() override {
        fs::create_directory(folderPath);
        fs::create_directory(stagingPath);
    }
    LocalFolder folder() const { return LocalFolder::open(folderPath.string()); }
    LocalFolder staging() const { return LocalFolder::open(stagingPath.string()); }
    ItemOwnership owner(const UUID& job,
                        std::shared_ptr<const IdentityAttributes> attributes = nullptr) const {
        return ItemOwnership(job, std::move(attributes), folder(), log->logger("downloads"));
    }
    LocalIdentity identityOf(const std::string& name, const IdentityAttributes& attributes) const {
        return *LocalIdentity::ofItem(folder().fd(), name, attributes);
    }
};

// What the engine may write into or remove, decided in one place: the record must prove the item found
// at its place, on the destination's file system, or this attempt must have made it and find it as it left
// it. An identity that shows another item tells it another's only where the record proves nothing.
TEST_F(ItemOwnershipTests, AnItemIsTheEnginesOnlyWhereItsRecordProvesItOrThisAttemptMadeIt) {
    writeFileAtomically(folderPath / "item", "x");
    const UUID job = UUID::random();
    const auto blind = std::make_shared<HidingIdentityAttributes>(true, true);
    const LocalIdentity proven = identityOf("item", IdentityAttributes::fileSystem());
    if (!proven.generation && !proven.birthTime) {
        GTEST_SKIP() << "the test folder's file system keeps neither an inode generation nor a birth time";
    }
    const LocalIdentity bare = identityOf("item", *blind);
    const auto with = [](LocalIdentity identity, auto change) {
        change(identity);
        return identity;
    };
    const FileDescriptor item = folder().openItem("item");
    enum class Attempt { fresh, madeIt, anotherMadeIt };
    struct Case {
        const char* name;
        std::optional<LocalIdentity> recorded;
        LocalIdentity current;
        Attempt attempt;
        Place place;
        Claim claim;
    };
    const Case cases[] = {
        {"proven", proven, proven, Attempt::fresh, Place::visible, Claim::ours},
        {"proven after the disk came back under another device number",
         with(proven, [](LocalIdentity& i) { i.device += 7; }), proven, Attempt::fresh, Place::visible,
         Claim::ours},
        {"another item on the inode",
         with(proven,
              [](LocalIdentity& i) {
                  if (i.generation) {
                      ++*i.generation;
                  }
                  if (i.birthTime) {
                      ++*i.birthTime;
                  }
              }),
         proven, Attempt::fresh, Place::visible, Claim::notOurs},
        {"another inode", with(proven, [](LocalIdentity& i) { i.inode += 1; }), proven, Attempt::fresh,
         Place::visible, Claim::notOurs},
        {"another inode, in the staging folder", with(proven, [](LocalIdentity& i) { i.inode += 1; }), proven,
         Attempt::fresh, Place::staging, Claim::notOurs},
        {"on another file system mounted inside the destination", proven,
         with(proven, [](LocalIdentity& i) { i.device += 7; }), Attempt::fresh, Place::visible,
         Claim::notOurs},
        {"nothing recorded", std::nullopt, proven, Attempt::fresh, Place::visible, Claim::notOurs},
        {"no generation or birth time, in view", bare, bare, Attempt::fresh, Place::visible, Claim::unproven},
        {"no generation or birth time, in the staging folder", bare, bare, Attempt::fresh, Place::staging,
         Claim::ours},
        {"no generation or birth time, another number, in view",
         with(bare, [](LocalIdentity& i) { i.inode += 1; }), bare, Attempt::fresh, Place::visible,
         Claim::unproven},
        {"no generation or birth time, another number, in the staging folder",
         with(bare, [](LocalIdentity& i) { i.inode += 1; }), bare, Attempt::fresh, Place::staging,
         Claim::ours},
        {"no generation or birth time, made by this attempt", bare, bare, Attempt::madeIt, Place::visible,
         Claim::ours},
        {"no generation or birth time, made by an attempt before (a Resume)", bare, bare,
         Attempt::anotherMadeIt, Place::visible, Claim::unproven},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ItemOwnership attempt = owner(job, blind);
        if (c.attempt == Attempt::madeIt) {
            attempt.remember(item.get(), bare);
        } else if (c.attempt == Attempt::anotherMadeIt) {
            owner(job, blind).remember(item.get(), bare);
        }
        EXPECT_EQ(attempt.claim(ItemRecord::ofIdentity(c.recorded), c.current, c.place, item.get()), c.claim);
    }
    const ItemOwnership attempt = owner(job, blind);
    attempt.remember(item.get(), bare);
    EXPECT_EQ(attempt.claim(ItemRecord::ofIdentity(bare), bare, Place::visible, -1), Claim::unproven)
        << "without the item open now, nothing shows it is the one made";
}

// What an attempt made or proved is its own while it shows what it showed then, and only within that
// attempt: a Resume, like a start, knows the item by what the download recorded of it alone.
TEST_F(ItemOwnershipTests, WhatAnAttemptMadeIsItsOwnWhileItShowsWhatItLeftAndNoLonger) {
    const auto blind = std::make_shared<HidingIdentityAttributes>(true, true);
    const UUID job = UUID::random();
    const std::string ours(100'000, 'o');
    writeFileAtomically(folderPath / "item", ours);
    const LocalIdentity identity = identityOf("item", *blind);
    const ItemOwnership attempt = owner(job, blind);
    {
        const FileDescriptor item = folder().openItem("item");
        attempt.remember(item.get(), identity);
    }
    const auto claimBy = [&](const ItemOwnership& judge, const ItemRecord& record) {
        const FileDescriptor item = folder().openItem("item");
        return judge.claim(record, identityOf("item", *blind), Place::visible, item.get());
    };
    EXPECT_EQ(claimBy(attempt, ItemRecord::ofIdentity(identity)), Claim::ours) << "as this attempt left it";
    EXPECT_EQ(claimBy(owner(job, blind), ItemRecord::ofIdentity(identity)), Claim::unproven)
        << "the next attempt knows only what was recorded";
    std::ofstream(folderPath / "item", std::ios::app) << "more";
    EXPECT_EQ(claimBy(attempt, ItemRecord::ofIdentity(identity)), Claim::unproven) << "grown since";

    // A file the download made in a folder of its own is its own before any checkpoint (what a kill leaves),
    // unless its identity shows another item: then a user's file saved there is not.
    ItemRecord written = ItemRecord::ofIdentity(identity);
    written.made = ItemRecord::Made::file;
    EXPECT_EQ(claimBy(owner(job, blind), written), Claim::ours) << "a later start knows nothing else of it";
    const LocalIdentity full = identityOf("item", IdentityAttributes::fileSystem());
    if (full.distinguishesReuse()) {
        fs::remove(folderPath / "item");
        writeFileAtomically(folderPath / "item", "the user's");
        ItemRecord replaced = ItemRecord::ofIdentity(full);
        replaced.made = ItemRecord::Made::file;
        const FileDescriptor item = folder().openItem("item");
        EXPECT_EQ(owner(job).claim(replaced, identityOf("item", IdentityAttributes::fileSystem()),
                                   Place::visible, item.get()),
                  Claim::notOurs)
            << "another item, as its identity shows, at the name of one with nothing durable";
    }
}

// A later start (a quit, a crash, a power loss, a remount since) knows nothing of what the run before made:
// what the manifest recorded proves the item, whatever its number. A file shows its durable length and the
// last bytes below it as the checkpoint recorded them (bytes past it are what a kill left, written over
// later), or what a let-go sealed; before any checkpoint, a file below the payload folder is the download's
// from length zero, while the payload file, in the user's folder, is only where it shows its seal. A folder
// holds nothing but the entries recorded in it. Anything else there is unproven, never written into.
TEST_F(ItemOwnershipTests, ALaterStartTakesTheItemThatShowsWhatItsRecordHolds) {
    const auto blind = std::make_shared<HidingIdentityAttributes>(true, true);
    const UUID job = UUID::random();
    const Bytes pattern = patternBytes(200'000);
    const std::string written(pattern.begin(), pattern.end());
    const std::uint64_t durable = 150'000;
    const SHA256Digest sample =
        sha256(written.substr(durable - ItemSeal::sampleLength, ItemSeal::sampleLength));
    using Made = ItemRecord::Made;
    struct Case {
        const char* name;
        Made made;
        std::string contents;
        std::uint64_t durableBytes;
        std::optional<SHA256Digest> durableSample;
        bool sealed;          // the record holds the file's seal as it was with `contents`
        std::string appended; // written after that
        Claim claim;
    };
    const Case cases[] = {
        {"cut back at the checkpoint", Made::file, written.substr(0, durable), durable, sample, false, "",
         Claim::ours},
        {"longer than its checkpoint, as a kill leaves it", Made::file, written, durable, sample, false, "",
         Claim::ours},
        {"the payload longer than its checkpoint", Made::payloadFile, written, durable, sample, false, "",
         Claim::ours},
        {"shorter than its checkpoint", Made::file, written.substr(0, durable - 1), durable, sample, false,
         "", Claim::unproven},
        {"other bytes below the durable length", Made::file,
         written.substr(0, durable - 10) + std::string(10, '#'), durable, sample, false, "", Claim::unproven},
        {"a checkpoint without its digest", Made::file, written.substr(0, durable), durable, std::nullopt,
         false, "", Claim::unproven},
        {"a short file whole", Made::file, written.substr(0, 1000), 1000, sha256(written.substr(0, 1000)),
         false, "", Claim::ours},
        {"empty as it was made, nothing durable yet", Made::payloadFile, "", 0, std::nullopt, true, "",
         Claim::ours},
        {"written in its folder since it was made, nothing durable yet", Made::file, "", 0, std::nullopt,
         true, "x", Claim::ours},
        {"in its folder, nothing durable, nothing sealed", Made::file, "", 0, std::nullopt, false, "",
         Claim::ours},
        {"the payload written since it was made, nothing durable yet", Made::payloadFile, "", 0, std::nullopt,
         true, "x", Claim::unproven},
        {"left by the run, cut back as it sealed it", Made::payloadFile, written.substr(0, 3), 0,
         std::nullopt, true, "", Claim::ours},
        {"empty, known by its number alone", Made::unknown, "", 0, std::nullopt, false, "", Claim::unproven},
        {"empty and complete, as its checkpoint recorded it", Made::file, "", 0, sha256(std::string()), false,
         "", Claim::ours},
        {"complete and empty, written since", Made::file, "", 0, sha256(std::string()), false, "x",
         Claim::unproven},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folderPath / "item");
        writeFileAtomically(folderPath / "item", c.contents);
        ItemRecord record = ItemRecord::ofIdentity(identityOf("item", *blind));
        record.durableBytes = c.durableBytes;
        record.durableSample = c.durableSample;
        record.made = c.made;
        if (c.sealed) {
            const FileDescriptor made = folder().openItem("item");
            record.seal = ItemSeal::of(made.get(), true);
        }
        if (!c.appended.empty()) {
            std::ofstream(folderPath / "item", std::ios::app) << c.appended;
        }
        const FileDescriptor item = folder().openItem("item");
        EXPECT_EQ(owner(job, blind).claim(record, identityOf("item", *blind), Place::visible, item.get()),
                  c.claim);
    }

    fs::remove_all(folderPath / "item");
    fs::create_directory(folderPath / "item");
    writeFileAtomically(folderPath / "item" / "a", "a");
    const auto claimFolder = [&](const ItemRecord& record) {
        const FileDescriptor item = folder().openItem("item");
        return owner(job, blind).claim(record, identityOf("item", *blind), Place::visible, item.get());
    };
    ItemRecord record = ItemRecord::ofIdentity(identityOf("item", *blind));
    {
        const FileDescriptor item = folder().openItem("item");
        record.seal = ItemSeal::of(item.get(), false);
    }
    EXPECT_EQ(claimFolder(record), Claim::ours) << "a folder as the run left it";
    record.seal->modifiedSeconds -= 60;
    EXPECT_EQ(claimFolder(record), Claim::unproven) << "a folder of unknown entries changed since";
    record.made = ItemRecord::Made::folder;
    record.entryNames = {"a", "b"};
    EXPECT_EQ(claimFolder(record), Claim::ours) << "a folder holding entries recorded in it";
    writeFileAtomically(folderPath / "item" / "notes", "the user's");
    EXPECT_EQ(claimFolder(record), Claim::ours)
        << "an item of another hand's beside recorded entries takes nothing from them";
    fs::remove(folderPath / "item" / "a");
    EXPECT_EQ(claimFolder(record), Claim::unproven) << "a folder holding none of the entries recorded in it";
}

// Of a file whose every durable byte the download recorded, the kept bytes are read against that record
// before it is taken, whatever else proves it: its identity, or a seal of what the run left, which shows
// its last bytes and times only. A change of its bytes makes it unproven and says so; a record of older
// builds, without the digest, is judged by its last bytes as before. A change time may spare the reading
// where the file system keeps one that proves a file unwritten, never overrule it.
TEST_F(ItemOwnershipTests, AFileIsTakenOnlyWhereItStillHoldsTheBytesTheDownloadWrote) {
    const auto blind = std::make_shared<HidingIdentityAttributes>(true, true);
    const UUID job = UUID::random();
    const Bytes pattern = patternBytes(2 * DurableDigest::blockLength + 300'000);
    const std::string written(pattern.begin(), pattern.end());
    const std::uint64_t durable = written.size() - 50'000;
    WrittenBytes bytes;
    bytes.append(Bytes(pattern.begin(), pattern.begin() + static_cast<std::ptrdiff_t>(durable)));
    const WrittenBytes::Proof proof = bytes.proofThrough(durable);
    const auto edited = [&](std::uint64_t at) {
        std::string text = written;
        text.replace(at, 4096, std::string(4096, 'E'));
        return text;
    };
    struct Case {
        const char* name;
        std::string contents;
        bool digested;   // the record holds the digest of every durable byte
        bool sealedNow;  // the record holds a seal of the file as it is now, as if a let-go took it
        bool identified; // its identity proves it the download's
        Claim claim;
    };
    const Case cases[] = {
        {"as written", written, true, false, false, Claim::ours},
        {"as written, proven by its identity", written, true, false, true, Claim::ours},
        {"4 KiB rewritten in a whole block", edited(DurableDigest::blockLength / 2), true, false, false,
         Claim::unproven},
        {"4 KiB rewritten past the whole blocks", edited(2 * DurableDigest::blockLength + 1000), true, false,
         false, Claim::unproven},
        {"rewritten, its seal showing it as it is", edited(1000), true, true, false, Claim::unproven},
        {"rewritten, proven by its identity", edited(1000), true, false, true, Claim::unproven},
        {"rewritten, recorded by an older build", edited(1000), false, false, false, Claim::ours},
    };
    const bool identities = identityOf(".", IdentityAttributes::fileSystem()).distinguishesReuse();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.identified && !identities) {
            continue; // this file system gives no identity that proves an item
        }
        fs::remove_all(folderPath / "item");
        writeFileAtomically(folderPath / "item", c.contents);
        const IdentityAttributes& attributes = c.identified ? IdentityAttributes::fileSystem() : *blind;
        ItemRecord record = ItemRecord::ofIdentity(identityOf("item", attributes));
        record.made = ItemRecord::Made::payloadFile;
        record.durableBytes = durable;
        record.durableSample = proof.sample;
        if (c.digested) {
            record.durableDigest = proof.digest;
        }
        const FileDescriptor item = folder().openItem("item");
        if (c.sealedNow) {
            record.seal = ItemSeal::of(item.get(), true);
        }
        const ItemOwnership::Judgement judgement =
            owner(job, c.identified ? nullptr : blind)
                .judge(record, identityOf("item", attributes), Place::visible, item.get());
        EXPECT_EQ(judgement.claim, c.claim);
        EXPECT_EQ(judgement.bytesChanged, c.claim == Claim::unproven);
    }

    // What a let-go left: the same change time spares the reading where it proves the file unwritten.
    fs::remove_all(folderPath / "item");
    writeFileAtomically(folderPath / "item", written);
    const FileDescriptor item = folder().openItem("item");
    ItemRecord record = ItemRecord::ofIdentity(identityOf("item", *blind));
    record.made = ItemRecord::Made::payloadFile;
    record.durableBytes = durable;
    record.durableSample = proof.sample;
    record.durableDigest = proof.digest;
    record.durableDigest.blocks->front() ^= 1; // a record the bytes would not show
    record.leftStamp = KeptStamp::of(item.get());
    const bool stampsProve = KeptStamp::changeTimesProveIn(folder(), ".quillmere-probe times");
    // A later start's judge, which has seen nothing of the file yet.
    const auto claimAtStart = [&](bool trusted) {
        const ItemOwnership later = owner(job, blind);
        later.trustChangeTimes(trusted);
        return later.claim(record, identityOf("item", *blind), Place::visible, item.get());
    };
    EXPECT_EQ(claimAtStart(stampsProve), stampsProve ? Claim::ours : Claim::unproven);
    EXPECT_EQ(claimAtStart(false), Claim::unproven)
        << "a stamp spares nothing where no probe showed the disk's change times";
    record.leftStamp->changeNanoseconds += 1;
    EXPECT_EQ(claimAtStart(stampsProve), Claim::unproven) << "another change time proves nothing";
}

// A removal of a partial folder, cut short by a quit, took some of what the folder held, which changed the
// folder's time that its seal records. At the next start, on a disk whose items carry nothing that proves
// them the download's, the folder still holds nothing but entries the download recorded in it, each showing
// what its record holds: the removal goes on. An item that shows other bytes stays, with its folders.
TEST_F(ItemOwnershipTests, AFolderWhoseRemovalWasCutShortIsTakenWhereWhatItStillHoldsProvesIt) {
    const auto blind = std::make_shared<HidingIdentityAttributes>(true, true);
    const UUID job = UUID::random();
    const fs::path tree = folderPath / "tree.partial";
    // tree.partial/{a, sub/{b, c}}: "a" with durable bytes, "b" and "c" empty as they were made.
    const auto makeTree = [&] {
        fs::remove_all(tree);
        fs::create_directories(tree / "sub");
        writeFileAtomically(tree / "a", "aaa");
        writeFileAtomically(tree / "sub" / "b", "");
        writeFileAtomically(tree / "sub" / "c", "");
    };
    const auto record = [&] {
        DownloadManifest manifest;
        manifest.jobID = job;
        const auto add = [&](std::vector<std::string> components, RemoteEntryKind kind) {
            fs::path path = tree;
            for (const std::string& component : components) {
                path /= component;
            }
            DownloadManifest::Entry entry;
            entry.remotePath = "/srv/tree";
            entry.localComponents = std::move(components);
            entry.kind = kind;
            const LocalFolder parent = LocalFolder::open(path.parent_path().string());
            entry.identity = *LocalIdentity::ofItem(parent.fd(), path.filename().string(), *blind);
            const FileDescriptor item = parent.openItem(path.filename().string());
            if (kind == RemoteEntryKind::file && fs::file_size(path) > 0) {
                entry.durableBytes = fs::file_size(path);
                entry.durableSample = sha256(fileText(path));
            } else {
                entry.seal = ItemSeal::of(item.get(), false);
            }
            manifest.entries.push_back(std::move(entry));
        };
        add({}, RemoteEntryKind::directory);
        add({"a"}, RemoteEntryKind::file);
        add({"sub"}, RemoteEntryKind::directory);
        add({"sub", "b"}, RemoteEntryKind::file);
        add({"sub", "c"}, RemoteEntryKind::file);
        return manifest;
    };
    // A removal later than the seals: the folders' times move on.
    const auto timesMoveOn = [&] {
        for (const fs::path& folder : {tree, tree / "sub"}) {
            if (fs::exists(folder)) {
                fs::last_write_time(folder, fs::last_write_time(folder) + std::chrono::seconds(60));
            }
        }
    };
    struct Case {
        const char* name;
        std::function<void()> cutShort;
        Outcome outcome;
    };
    const Case cases[] = {
        {"cut after its first file", [&] { fs::remove(tree / "a"); }, Outcome::removed},
        // What the record holds of an item proves it, whatever number a remount gave it.
        {"an item in it numbered anew",
         [&] {
             fs::copy_file(tree / "a", tree / "copy");
             fs::remove(tree / "a");
             fs::rename(tree / "copy", tree / "a");
         },
         Outcome::removed},
        {"cut inside its inner folder",
         [&] {
             fs::remove(tree / "a");
             fs::remove(tree / "sub" / "b");
         },
         Outcome::removed},
        {"cut with only the emptied folders left",
         [&] {
             fs::remove(tree / "a");
             fs::remove(tree / "sub" / "b");
             fs::remove(tree / "sub" / "c");
         },
         Outcome::removed},
        // A file that shows other bytes than its record stays, and so do the folders that hold it, and the
        // record that names it.
        {"an item in it written over by another hand",
         [&] {
             fs::remove(tree / "a");
             writeFileAtomically(tree / "a", "the user's");
         },
         Outcome::unproven},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeTree();
        const DownloadManifest manifest = record();
        c.cutShort();
        timesMoveOn();
        EXPECT_EQ(
            owner(job, blind).removePayload(manifest, folder(), "tree.partial", staging(), Place::visible),
            c.outcome);
        EXPECT_EQ(fs::exists(tree), c.outcome != Outcome::removed);
        if (c.outcome == Outcome::unproven) {
            EXPECT_EQ(fileText(tree / "a"), "the user's");
            EXPECT_FALSE(fs::exists(tree / "sub")) << "what the record proves goes";
        }
    }
    // A user's note saved inside the folder stays, with the folder; what the record proves goes.
    makeTree();
    const DownloadManifest manifest = record();
    writeFileAtomically(tree / "notes", "the user's");
    timesMoveOn();
    EXPECT_EQ(owner(job, blind).removePayload(manifest, folder(), "tree.partial", staging(), Place::visible),
              Outcome::kept);
    EXPECT_EQ(fileText(tree / "notes"), "the user's");
    EXPECT_FALSE(fs::exists(tree / "a"));
    EXPECT_FALSE(fs::exists(tree / "sub"));
}

// A crash between the two steps of a move by link leaves two names of one file, and one of them goes. Only
// a name of the very file held open goes, and only while the file keeps another name.
TEST_F(ItemOwnershipTests, OnlyASecondNameOfTheHeldFileGoesNeverItsLast) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> make; // makes "other" beside the held "file"
        bool removed;
    };
    const Case cases[] = {
        {"a second link", [](const fs::path& f) { fs::create_hard_link(f / "file", f / "other"); }, true},
        {"a copy", [](const fs::path& f) { fs::copy_file(f / "file", f / "other"); }, false},
        {"a symbolic link", [](const fs::path& f) { fs::create_symlink(f / "file", f / "other"); }, false},
        {"a user's file with a link of its own elsewhere",
         [](const fs::path& f) {
             writeFileAtomically(f / "other", "theirs");
             fs::create_hard_link(f / "other", f.parent_path() / "their link");
         },
         false},
        {"nothing", [](const fs::path&) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folderPath);
        fs::remove_all(directory / "their link");
        fs::create_directories(stagingPath);
        writeFileAtomically(folderPath / "file", "data");
        c.make(folderPath);
        const LocalFolder destination = folder();
        const FileDescriptor held = destination.openItem("file");
        const bool existed = fs::exists(fs::symlink_status(folderPath / "other"));
        const std::string before =
            existed && fs::is_regular_file(folderPath / "other") ? readFile(folderPath / "other") : "";

        const Outcome outcome =
            owner(UUID::random())
                .removeSecondName(destination, "other", staging(), held.get(), destination, "file");
        EXPECT_EQ(outcome == Outcome::removed, c.removed);
        EXPECT_EQ(fs::exists(fs::symlink_status(folderPath / "other")), existed && !c.removed);
        if (existed && !c.removed && fs::is_regular_file(folderPath / "other")) {
            EXPECT_EQ(readFile(folderPath / "other"), before);
        }
        EXPECT_EQ(owner(UUID::random())
                      .removeSecondName(destination, "file", staging(), held.get(), destination, "file"),
                  Outcome::kept)
            << "never the file's only name, even named as its own other name";
        EXPECT_EQ(fileText(folderPath / "file"), "data");
        EXPECT_EQ(namesIn(stagingPath), std::vector<std::string>{}) << "nothing left aside";
    }
}

// A file is examined once it is out of view: what the check refuses goes back to its name untouched, and
// where its name was taken meanwhile it stays aside in the staging folder, which the log names.
TEST_F(ItemOwnershipTests, AFileTheCheckRefusesGoesBackUntouchedOrStaysAside) {
    writeFileAtomically(folderPath / "item", "theirs");
    struct stat before {};
    ASSERT_EQ(::stat((folderPath / "item").c_str(), &before), 0);
    const ItemOwnership judge = owner(UUID::random());

    for (const Claim verdict : {Claim::notOurs, Claim::unproven}) {
        bool examinedAside = false;
        const Outcome outcome =
            judge.removeFile(folder(), "item", staging(), [&](int, const struct stat& status) {
                examinedAside = !fs::exists(folderPath / "item") && status.st_ino == before.st_ino;
                return verdict;
            });
        EXPECT_TRUE(examinedAside) << "examined out of view";
        EXPECT_EQ(outcome, verdict == Claim::unproven ? Outcome::unproven : Outcome::kept);
        struct stat after {};
        ASSERT_EQ(::stat((folderPath / "item").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(readFile(folderPath / "item"), "theirs");
        EXPECT_TRUE(namesIn(stagingPath).empty());
    }

    // Someone takes the name while the file is aside: neither is touched.
    const Outcome outcome = judge.removeFile(folder(), "item", staging(), [&](int, const struct stat&) {
        writeFileAtomically(folderPath / "item", "newer");
        return Claim::notOurs;
    });
    EXPECT_EQ(outcome, Outcome::kept);
    EXPECT_EQ(readFile(folderPath / "item"), "newer");
    EXPECT_EQ(readFile(stagingPath / ".quillmere-removing"), "theirs");
    EXPECT_EQ(log->messages(LogLevel::notice, "Item kept in a staging folder").size(), 1u);

    EXPECT_EQ(
        judge.removeFile(folder(), "item", staging(), [](int, const struct stat&) { return Claim::ours; }),
        Outcome::removed);
    EXPECT_FALSE(fs::exists(folderPath / "item"));
    EXPECT_EQ(namesIn(stagingPath),
              (std::vector<std::string>{".quillmere-removing", ".quillmere-removing.origin"}))
        << "the item that could not go back keeps the record of its name; the next aside name was used";
}

// A crash while a file stands aside to be examined leaves it in the staging folder: the next start puts it
// back at its name, from wherever below the download folder it came, and replaces nothing there. So it does
// with one that an older build left aside under the names it used.
TEST_F(ItemOwnershipTests, AFileACrashLeftAsideGoesBackToItsNameAtTheNextStart) {
    const UUID job = UUID::random();
    const fs::path jobStaging =
        folderPath / DownloadWorkArea::stagingFolder(job, folderURL(folderPath)).lastPathComponent();
    struct Case {
        const char* name;
        fs::path folder; // where the file is, below the download folder
        bool nameTakenAfterTheCrash;
        bool olderBuild = false; // aside under the names an older build used
    };
    const Case cases[] = {
        {"its name taken after the crash", "", true}, // first: the log is counted
        {"in the download folder", "", false},
        {"in a partial folder's subfolder", "tree.partial/sub", false},
        {"in the staging folder's payload", jobStaging.filename() / "payload" / "sub", false},
        {"aside under an older build's name", "", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(jobStaging);
        fs::remove_all(folderPath / "tree.partial");
        fs::create_directories(folderPath / c.folder);
        fs::create_directories(jobStaging);
        const fs::path item = folderPath / c.folder / "notes.txt";
        fs::remove(item);
        writeFileAtomically(item, "the user's notes");

        const pid_t child = ::fork();
        if (child == 0) {
            owner(job).removeFile(LocalFolder::open((folderPath / c.folder).string()), "notes.txt",
                                  LocalFolder::open(jobStaging.string()),
                                  [](int, const struct stat&) -> Claim { ::_exit(77); });
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 77) << "the child was not ended aside";
        ASSERT_FALSE(fs::exists(item)) << "the file stands aside";
        if (c.olderBuild) {
            fs::rename(jobStaging / ".quillmere-removing", jobStaging / "removing");
            fs::rename(jobStaging / ".quillmere-removing.origin", jobStaging / "removing.origin");
        }
        if (c.nameTakenAfterTheCrash) {
            writeFileAtomically(item, "saved since");
        }

        StagingFolderCleanup(nullptr, nullptr, nullptr, log->logger("downloads"))
            .remove(folderURL(jobStaging), job, StagingFolderCleanup::PartialItem::keep);

        if (c.nameTakenAfterTheCrash) {
            EXPECT_EQ(readFile(item), "saved since") << "nothing replaced";
            EXPECT_EQ(readFile(jobStaging / ".quillmere-removing"), "the user's notes");
            EXPECT_EQ(log->messages(LogLevel::notice, "Item kept in a staging folder").size(), 1u);
            EXPECT_EQ(log->messages(LogLevel::notice, "Staging folder kept").size(), 1u);
        } else {
            EXPECT_EQ(readFile(item), "the user's notes") << "back at its name";
            for (const char* aside : {".quillmere-removing", "removing"}) {
                EXPECT_FALSE(fs::exists(jobStaging / aside));
                EXPECT_FALSE(fs::exists(jobStaging / (std::string(aside) + ".origin")));
            }
        }
    }
}

TEST_F(ItemOwnershipTests, AsideNamesAreTheirsAlone) {
    for (const char* name : {".quillmere-removing", ".quillmere-removing 2", ".quillmere-removing 10000"}) {
        EXPECT_TRUE(ItemOwnership::isAsideName(name)) << name;
    }
    // Plain "removing" is a name anyone may give an item; an older build's item under it goes back only
    // where its record says where from.
    for (const char* name :
         {".quillmere-removing 1", ".quillmere-removing 02", ".quillmere-removing2", ".quillmere-removing ",
          ".quillmere-removing x", "removing", "removing 2", "payload", "manifest.json", "notes.txt",
          ".quillmere-removing.origin", "probe"}) {
        EXPECT_FALSE(ItemOwnership::isAsideName(name)) << name;
    }
    for (const char* name : {".quillmere-removing.origin", ".quillmere-removing 2.origin", "removing.origin",
                             "removing 2.origin"}) {
        EXPECT_TRUE(ItemOwnership::isAsideRecordName(name)) << name;
    }
    for (const char* name : {"removing", "notes.origin", ".origin", "removing 1.origin"}) {
        EXPECT_FALSE(ItemOwnership::isAsideRecordName(name)) << name;
    }
}

} // namespace
} // namespace quillmere
