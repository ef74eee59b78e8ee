#include "FileSystemDownloadCases.h"

// The file systems that need nothing but this machine: FUSE over a folder and over disk images.
namespace quillmere::testing {
namespace {

const std::vector<FileSystemKind> localFileSystems = {FileSystemKind::bindfs, FileSystemKind::ntfs,
                                                      FileSystemKind::exfat, FileSystemKind::fat};

INSTANTIATE_TEST_SUITE_P(FileSystems, FileSystemDownloads,
                         ::testing::ValuesIn(downloadCases(localFileSystems)),
                         [](const auto& info) { return caseName(info.param); });
INSTANTIATE_TEST_SUITE_P(FileSystems, FileSystemKills, ::testing::ValuesIn(killCases(localFileSystems)),
                         [](const auto& info) { return caseName(info.param); });

} // namespace
} // namespace quillmere::testing
