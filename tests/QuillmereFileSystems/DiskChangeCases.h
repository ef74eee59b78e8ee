#pragma once

#include "FileSystemDownloadCases.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

// What happens to a download while its disk or its partial item changes under it: a pause and a resume, a
// user's file saved at the partial item's name or inside a partial folder, a disk ejected while its jobs
// wait, and a disk mounted again after a kill. Each file system's executable instantiates them for the kinds
// it mounts.
namespace quillmere::testing {

// What the user does once the partial item is prepared and they put a file of their own at its name.
enum class UserThen { removesTheJob, runsTheJob };
// How a job waits while its disk is ejected.
enum class Waiting { paused, queued };

struct UserFileCase {
    FileSystemKind fileSystem;
    UserThen then;
};

struct EjectCase {
    FileSystemKind fileSystem;
    Waiting waiting;
};

// How another hand changes a file of a folder download's partial folder while the download waits.
enum class KeptChange {
    shortened,         // cut below what was durable
    replacedByAFolder, // deleted, and a folder of the user's made at its name
    replacedByRename,  // a new file of the same length renamed over it, as editors and `sed -i` save
    deleted,           // deleted or moved out
    editedInPlace,     // 4 KiB rewritten in place, its time moving where the disk moves it (never on FAT)
    editedKeepingTime, // the same, its modification time set back as it was
};
// What comes between the pause and the change: nothing (the application keeps running, and the job is
// resumed), or a quit and a start.
enum class Between { nothing, aQuit };

struct KeptChangeCase {
    FileSystemKind fileSystem;
    KeptChange change;
    Between between;
};

std::string caseName(const UserFileCase& each);
std::string caseName(const EjectCase& each);
std::string caseName(const KeptChangeCase& each);
void PrintTo(const UserFileCase& each, std::ostream* out);
void PrintTo(const EjectCase& each, std::ostream* out);
void PrintTo(const KeptChangeCase& each, std::ostream* out);
// Every change, with and without a quit, on each of `fileSystems`.
std::vector<KeptChangeCase> keptChangeCases(const std::vector<FileSystemKind>& fileSystems);

// On the fixtures' mounts.
class PausedDownloads : public ::testing::TestWithParam<FileSystemDownload>, protected OnMountedFileSystem {
protected:
    void SetUp() override;
};

class UserFilesAtThePartialName : public ::testing::TestWithParam<UserFileCase>,
                                  protected OnMountedFileSystem {
protected:
    void SetUp() override;
};

// A partial file whose kept bytes someone rewrites in place while its download waits.
class EditedPartialFiles : public ::testing::TestWithParam<FileSystemKind>, protected OnMountedFileSystem {
protected:
    void SetUp() override;
};

// A file of a paused folder download's partial folder changed by another hand.
class ChangedKeptItems : public ::testing::TestWithParam<KeptChangeCase>, protected OnMountedFileSystem {
protected:
    void SetUp() override;
};

// Items a user saves inside a folder download's partial folder.
class UserItemsInsideThePartialFolder : public ::testing::TestWithParam<FileSystemKind>,
                                        protected OnMountedFileSystem {
protected:
    void SetUp() override;
};

// A mount of the test's own, which it unmounts, and a data folder for the queue on the local disk.
class OnOwnMount {
protected:
    std::unique_ptr<OwnMount> own;
    std::filesystem::path destination; // the download folder, on the test's mount
    TemporaryDirectory data;

    // Skips or fails the test when the file system cannot be mounted.
    void mountOwn(FileSystemKind kind);
};

class EjectedDisks : public ::testing::TestWithParam<EjectCase>, protected OnOwnMount {
protected:
    void SetUp() override;
};

class RemountedDisks : public ::testing::TestWithParam<FileSystemDownload>, protected OnOwnMount {
protected:
    void SetUp() override;
};

// A file and a folder job on each of `fileSystems`, killed at each step of their publication.
std::vector<FileSystemKill> publicationKillCases(const std::vector<FileSystemKind>& fileSystems);

class RemountedPublications : public ::testing::TestWithParam<FileSystemKill>, protected OnOwnMount {
protected:
    void SetUp() override;
};

} // namespace quillmere::testing
