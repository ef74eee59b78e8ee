#include "FileSystemDownloadCases.h"

// sshfs to the test sshd: its own executable, since only it needs the server.
namespace quillmere::testing {
namespace {

const std::vector<FileSystemKind> serverFileSystems = {FileSystemKind::sshfs};

INSTANTIATE_TEST_SUITE_P(FileSystems, FileSystemDownloads,
                         ::testing::ValuesIn(downloadCases(serverFileSystems)),
                         [](const auto& info) { return caseName(info.param); });
INSTANTIATE_TEST_SUITE_P(FileSystems, FileSystemKills, ::testing::ValuesIn(killCases(serverFileSystems)),
                         [](const auto& info) { return caseName(info.param); });

} // namespace
} // namespace quillmere::testing
