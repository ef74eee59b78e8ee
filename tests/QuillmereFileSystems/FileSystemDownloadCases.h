#pragma once

#include "FileSystemDownloadSupport.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

// Downloads through the whole engine (queue, coordinator, worker; the remote side a fake server) into a
// folder on a real file system, whole and killed at each step of the moves that publish them. Each file
// system's executable instantiates them for the kinds it mounts.
namespace quillmere::testing {

struct FileSystemDownload {
    FileSystemKind fileSystem;
    RemoteEntryKind kind;
};

struct FileSystemKill {
    FileSystemKind fileSystem;
    RemoteEntryKind kind;
    KillStep step;
};

std::string caseName(const FileSystemDownload& each);
std::string caseName(const FileSystemKill& each);
void PrintTo(const FileSystemDownload& each, std::ostream* out);
void PrintTo(const FileSystemKill& each, std::ostream* out);

// A file and a folder job on each of `fileSystems`.
std::vector<FileSystemDownload> downloadCases(const std::vector<FileSystemKind>& fileSystems);
// Each of those killed at every step that its kind of job may take on some file system.
std::vector<FileSystemKill> killCases(const std::vector<FileSystemKind>& fileSystems);

class FileSystemDownloads : public ::testing::TestWithParam<FileSystemDownload>,
                            protected OnMountedFileSystem {
protected:
    void SetUp() override;
};

class FileSystemKills : public ::testing::TestWithParam<FileSystemKill>, protected OnMountedFileSystem {
protected:
    void SetUp() override;
};

} // namespace quillmere::testing
