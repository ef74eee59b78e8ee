/*
 * Finds out where a test file system is mounted, or why it is not, and drives the shell script
 * that mounts it. The script leaves one .env file per kind in a state folder, and the lookup turns
 * that file into a status, a reason and a mount point. A mount of a test's own runs the same
 * script on a private temporary folder and reads its result through the same lookup. The rest
 * makes scratch folders on a mount and probes whether a file system can tell a reused inode apart.
 */
#include "MountedFileSystem.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <map>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* stateVariable = "QUILLMERE_TEST_FILESYSTEMS";

// A variable that is set but empty counts as unset; otherwise the state files would be looked up
// relative to the current directory.
fs::path stateFolder() {
    if (const char* folder = std::getenv(stateVariable); folder != nullptr && *folder != '\0') {
        return folder;
    }
    return QUILLMERE_TEST_FILESYSTEMS_DEFAULT_DIR;
}

std::map<std::string, std::string> readState(const fs::path& file) {
    std::map<std::string, std::string> values;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        // Splits at the first equals sign, so a value may hold more of them: REASON=a=b gives
        // REASON the value a=b. Lines without one are skipped, and a repeated key keeps its last
        // value.
        if (const auto equals = line.find('='); equals != std::string::npos) {
            values[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return values;
}

// Single quotes for the shell.
std::string shellQuoted(std::string_view text) {
    std::string result = "'";
    for (const char c : text) {
        // A single quote cannot be escaped inside single quotes, so the string is closed, an
        // escaped quote added and the string reopened: it's becomes 'it'\''s'.
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return result + "'";
}

} // namespace

// The result is both the stem of the state file's name and an argument to the script, so it must
// match what the script uses.
std::string harnessName(FileSystemKind kind) {
    switch (kind) {
    case FileSystemKind::bindfs:
        return "bindfs";
    case FileSystemKind::ntfs:
        return "ntfs";
    case FileSystemKind::exfat:
        return "exfat";
    case FileSystemKind::fat:
        return "fat";
    case FileSystemKind::sshfs:
        return "sshfs";
    case FileSystemKind::ext4:
        return "ext4";
    case FileSystemKind::ext4i128:
        return "ext4i128";
    case FileSystemKind::btrfs:
        return "btrfs";
    }
    return "?";
}

// These become GoogleTest parameter names, so they keep to letters and digits.
std::string testName(FileSystemKind kind) {
    switch (kind) {
    case FileSystemKind::bindfs:
        return "BindFS";
    case FileSystemKind::ntfs:
        return "NTFS";
    case FileSystemKind::exfat:
        return "ExFAT";
    case FileSystemKind::fat:
        return "FAT";
    case FileSystemKind::sshfs:
        return "SSHFS";
    case FileSystemKind::ext4:
        return "Ext4";
    case FileSystemKind::ext4i128:
        return "Ext4WholeSeconds";
    case FileSystemKind::btrfs:
        return "Btrfs";
    }
    return "Unknown";
}

MountedFileSystem MountedFileSystem::of(FileSystemKind kind) {
    return of(kind, stateFolder());
}

MountedFileSystem MountedFileSystem::of(FileSystemKind kind, const fs::path& folder) {
    MountedFileSystem mounted;
    mounted.kind = kind;
    const fs::path file = folder / (harnessName(kind) + ".env");
    // The status is still its default, failed, so a missing file fails rather than skips.
    if (!fs::exists(file)) {
        mounted.reason = "no state file " + file.string() +
                         ": run the test through ctest, or set up its mount with " +
                         "tests/filesystems/harness.sh " + folder.string() + " setup " + harnessName(kind);
        return mounted;
    }
    // Not const, because operator[] inserts an empty string for a missing key, which the checks
    // below rely on.
    std::map<std::string, std::string> values = readState(file);
    mounted.reason = values["REASON"];
    if (values["STATUS"] == "mounted") {
        mounted.status = Status::mounted;
        mounted.mountPoint = values["MOUNT"];
    } else if (values["STATUS"] == "unavailable") {
        mounted.status = Status::unavailable;
    } else if (mounted.reason.empty()) {
        // Reached for any other STATUS, or none: the status stays failed, and a reason is filled
        // in only if the file gave none.
        mounted.reason = "the harness left no reason in " + file.string();
    }
    return mounted;
}

bool MountedFileSystem::reattach() const {
    const std::string command = "bash " + shellQuoted(QUILLMERE_FILESYSTEMS_HARNESS) + " " +
                                shellQuoted(stateFolder().string()) + " reattach " + harnessName(kind);
    const int status = std::system(command.c_str());
    // EXPECT_EQ marks the test failed but does not end it, so the caller still has to check the
    // returned value.
    EXPECT_EQ(status, 0) << command << " failed (see its output)";
    return status == 0;
}

OwnMount::OwnMount(FileSystemKind kind, std::string imageSize)
    : kind_(kind), imageSize_(std::move(imageSize)) {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, which then
    // holds the real path.
    std::string pattern = (fs::temp_directory_path() / "quillmere-own-mount-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw fs::filesystem_error("mkdtemp", pattern, std::error_code(errno, std::generic_category()));
    }
    state_ = pattern;
    std::string output;
    harness("setup", output); // the state file says how it went
}

OwnMount::~OwnMount() {
    std::string output;
    // Teardown comes before the removal because the script is handed the state folder that
    // remove_all deletes.
    harness("teardown", output);
    std::error_code ignored;
    fs::remove_all(state_, ignored);
}

bool OwnMount::remount(std::string& error) const {
    const int status = harness("remount", error);
    if (status != 0) {
        return false;
    }
    // A zero exit status is not enough: the state file is read again and must say mounted. On
    // success `error` still holds the script's output, so go by the return value.
    const MountedFileSystem again = mounted();
    if (again.status != MountedFileSystem::Status::mounted) {
        error = again.reason;
        return false;
    }
    return true;
}

int OwnMount::harness(const std::string& command, std::string& output) const {
    // The size is set as a variable for this one command. With 40M and fat the line starts
    // QUILLMERE_FS_IMAGE_SIZE='40M' bash and ends in setup fat.
    std::string line =
        (imageSize_.empty() ? "" : "QUILLMERE_FS_IMAGE_SIZE=" + shellQuoted(imageSize_) + " ") + "bash " +
        shellQuoted(QUILLMERE_FILESYSTEMS_HARNESS) + " " + shellQuoted(state_.string()) + " " + command +
        " " + harnessName(kind_);
    // sshfs reaches the test sshd of the servers' fixture.
    if (const char* servers = std::getenv("QUILLMERE_TEST_SERVERS");
        kind_ == FileSystemKind::sshfs && servers != nullptr && command != "teardown") {
        line += " " + shellQuoted(servers);
    }
    // popen passes on only standard output, so errors are merged into it to reach `output`.
    line += " 2>&1";
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) {
        output = "could not run " + line;
        return -1;
    }
    output.clear();
    char buffer[512];
    while (const std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) {
        output.append(buffer, count);
    }
    // This is a wait status, not an exit code: exit 1 comes back as 256 on Linux. Callers may only
    // compare it with zero.
    return ::pclose(pipe);
}

// The random suffix lets tests that use the same name share one mount without meeting in one
// folder.
FolderOnMount::FolderOnMount(const fs::path& mountPoint, const std::string& name) {
    std::string pattern = (mountPoint / (name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw fs::filesystem_error("mkdtemp on the mounted file system", pattern,
                                   std::error_code(errno, std::generic_category()));
    }
    path_ = pattern;
}

FolderOnMount::~FolderOnMount() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal, as on a disk that has gone, from throwing
    // out of the destructor.
    fs::remove_all(path_, ignored);
}

bool provesIdentities(const fs::path& path) {
    struct statx status {};
    // statx can succeed without a birth time, so the returned mask has to be checked as well.
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &status) == 0 &&
        (status.stx_mask & STATX_BTIME) != 0) {
        return true;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int generation = 0;
    // Only whether the call succeeds matters; the generation number itself is not used.
    const bool answered = ::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0;
    ::close(fd);
    return answered;
}

} // namespace quillmere::testing
