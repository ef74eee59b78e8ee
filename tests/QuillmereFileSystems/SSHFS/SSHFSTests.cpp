#include "DestinationChangeCases.h"
#include "DiskChangeCases.h"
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
INSTANTIATE_TEST_SUITE_P(FileSystems, PausedDownloads, ::testing::ValuesIn(downloadCases(serverFileSystems)),
                         [](const auto& info) { return caseName(info.param); });
INSTANTIATE_TEST_SUITE_P(FileSystems, ChangedKeptItems,
                         ::testing::ValuesIn(keptChangeCases(serverFileSystems)),
                         [](const auto& info) { return caseName(info.param); });
INSTANTIATE_TEST_SUITE_P(FileSystems, EditedPartialFiles, ::testing::ValuesIn(serverFileSystems),
                         [](const auto& info) { return testName(info.param); });
INSTANTIATE_TEST_SUITE_P(FileSystems, UserItemsInsideThePartialFolder, ::testing::ValuesIn(serverFileSystems),
                         [](const auto& info) { return testName(info.param); });
// No inode number of sshfs is freed to the next item, and sshfs is no disk to eject.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(UserFilesAtThePartialName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EjectedDisks);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RemountedPublications);
INSTANTIATE_TEST_SUITE_P(FileSystems, RemountedDisks, ::testing::ValuesIn(downloadCases(serverFileSystems)),
                         [](const auto& info) { return caseName(info.param); });

INSTANTIATE_TEST_SUITE_P(FileSystems, ChangedDestinations,
                         ::testing::ValuesIn(downloadCases(serverFileSystems)),
                         [](const auto& info) { return caseName(info.param); });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DetachedDisks);

} // namespace
} // namespace quillmere::testing
