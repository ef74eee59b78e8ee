#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The file systems that tests/filesystems/harness.sh mounts as CTest fixtures, as its state files describe
// them: where each is mounted, or why it is not.
namespace quillmere::testing {

// ext4i128: ext4 made with 128-byte inodes, which keep times in whole seconds.
enum class FileSystemKind { bindfs, ntfs, exfat, fat, sshfs, ext4, ext4i128, btrfs };

// The harness's name of the kind ("ntfs"), and how tests are named after it ("NTFS").
std::string harnessName(FileSystemKind kind);
std::string testName(FileSystemKind kind);

struct MountedFileSystem {
    enum class Status {
        mounted,
        unavailable, // the machine cannot mount it: the tests skip with the reason
        failed,      // the mount should have worked and did not: the tests fail with the reason
    };

    FileSystemKind kind = FileSystemKind::bindfs;
    Status status = Status::failed;
    std::string reason;
    std::filesystem::path mountPoint;

    // The kind's state as the fixture left it; failed with the reason when it left none (a test run without
    // its fixture).
    static MountedFileSystem of(FileSystemKind kind);
    // As the harness's state in `stateFolder` describes it.
    static MountedFileSystem of(FileSystemKind kind, const std::filesystem::path& stateFolder);

    // ext4 and btrfs: unmounts the image, attaches it to another loop device and mounts it at the same path,
    // as a disk plugged in again comes back. Fails the test (returns false) when the harness fails.
    bool reattach() const;
};

// A mount of a test's own (the harness's setup in a state folder of its own), for a test that unmounts it
// while others use the fixtures' mounts; torn down when the object goes.
class OwnMount {
public:
    // `imageSize` (as truncate takes it, "40M"): the size of the disk image of a kind that has one, where a
    // test wants a smaller disk than the harness makes.
    explicit OwnMount(FileSystemKind kind, std::string imageSize = {});
    ~OwnMount();
    OwnMount(const OwnMount&) = delete;
    OwnMount& operator=(const OwnMount&) = delete;

    MountedFileSystem mounted() const { return MountedFileSystem::of(kind_, state_); }
    // Unmounts it and mounts the same disk again, as a stick ejected and plugged in again. False, with the
    // harness's words in `error`, where it cannot be unmounted (busy) or mounted again.
    bool remount(std::string& error) const;

private:
    int harness(const std::string& command, std::string& output) const;

    FileSystemKind kind_;
    std::string imageSize_;
    std::filesystem::path state_;
};

// A folder of one test on a mounted file system, removed with everything in it when the object goes.
class FolderOnMount {
public:
    FolderOnMount(const std::filesystem::path& mountPoint, const std::string& name);
    ~FolderOnMount();
    FolderOnMount(const FolderOnMount&) = delete;
    FolderOnMount& operator=(const FolderOnMount&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

private:
    std::filesystem::path path_;
};

// Whether the file system holding `path` tells a reused inode apart: statx gives a birth time, or
// FS_IOC_GETVERSION a generation. Where it does not, nothing proves a partial item the engine's own after a
// restart, and the engine leaves it (the README's "What it doesn't do").
bool provesIdentities(const std::filesystem::path& path);

} // namespace quillmere::testing
