/*
 * Registers parameterised GoogleTest suites so that their tests run once for each case on locally
 * mounted file systems. Each registration pairs a suite with a generator of parameters and a
 * lambda that turns a parameter into the last part of the test's name. Some suites draw on one
 * shared list of kinds and the others spell out their own, so a kind added to the list reaches
 * only the first group.
 */
#include "DestinationChangeCases.h"
#include "DiskChangeCases.h"
#include "FileSystemDownloadCases.h"

// The file systems that need nothing but this machine: FUSE over a folder and over disk images.
namespace quillmere::testing {
namespace {

// GoogleTest evaluates the generators below in InitGoogleTest, after static initialisation, so
// this vector is built before they read it.
const std::vector<FileSystemKind> localFileSystems = {FileSystemKind::bindfs, FileSystemKind::ntfs,
                                                      FileSystemKind::exfat, FileSystemKind::fat};

// The names the lambda returns must be unique within the suite and hold only letters, digits and
// underscores, or GoogleTest aborts at start-up.
INSTANTIATE_TEST_SUITE_P(FileSystems, FileSystemDownloads,
                         ::testing::ValuesIn(downloadCases(localFileSystems)),
                         [](const auto& info) { return caseName(info.param); });
// The prefix FileSystems can repeat from suite to suite, since it has to be unique only among the
// instantiations of one suite.
INSTANTIATE_TEST_SUITE_P(FileSystems, FileSystemKills, ::testing::ValuesIn(killCases(localFileSystems)),
                         [](const auto& info) { return caseName(info.param); });
INSTANTIATE_TEST_SUITE_P(FileSystems, PausedDownloads, ::testing::ValuesIn(downloadCases(localFileSystems)),
                         [](const auto& info) { return caseName(info.param); });
INSTANTIATE_TEST_SUITE_P(FileSystems, ChangedKeptItems,
                         ::testing::ValuesIn(keptChangeCases(localFileSystems)),
                         [](const auto& info) { return caseName(info.param); });
// The parameter is the kind itself, not a case built from it, so testName gives the suffix: bindfs
// ends in BindFS. Four kinds make four runs of each test.
INSTANTIATE_TEST_SUITE_P(FileSystems, EditedPartialFiles, ::testing::ValuesIn(localFileSystems),
                         [](const auto& info) { return testName(info.param); });
INSTANTIATE_TEST_SUITE_P(FileSystems, UserItemsInsideThePartialFolder, ::testing::ValuesIn(localFileSystems),
                         [](const auto& info) { return testName(info.param); });
// Where a freed inode number goes to the next new item.
INSTANTIATE_TEST_SUITE_P(FileSystems, UserFilesAtThePartialName,
                         ::testing::Values(UserFileCase{FileSystemKind::bindfs, UserThen::removesTheJob},
                                           UserFileCase{FileSystemKind::bindfs, UserThen::runsTheJob},
                                           UserFileCase{FileSystemKind::ntfs, UserThen::removesTheJob},
                                           UserFileCase{FileSystemKind::ntfs, UserThen::runsTheJob}),
                         [](const auto& info) { return caseName(info.param); });
// A USB stick.
INSTANTIATE_TEST_SUITE_P(FileSystems, EjectedDisks,
                         ::testing::Values(EjectCase{FileSystemKind::fat, Waiting::paused},
                                           EjectCase{FileSystemKind::fat, Waiting::queued}),
                         [](const auto& info) { return caseName(info.param); });
// Numbers every item anew at each mount.
INSTANTIATE_TEST_SUITE_P(FileSystems, RemountedDisks,
                         ::testing::ValuesIn(downloadCases({FileSystemKind::exfat})),
                         [](const auto& info) { return caseName(info.param); });
// ValuesIn copies the cases, so the temporary container may go at once.
INSTANTIATE_TEST_SUITE_P(FileSystems, RemountedPublications,
                         ::testing::ValuesIn(publicationKillCases({FileSystemKind::fat,
                                                                   FileSystemKind::exfat})),
                         [](const auto& info) { return caseName(info.param); });

// Takes the same cases as FileSystemDownloads and PausedDownloads, so a change to downloadCases
// alters all three.
INSTANTIATE_TEST_SUITE_P(FileSystems, ChangedDestinations,
                         ::testing::ValuesIn(downloadCases(localFileSystems)),
                         [](const auto& info) { return caseName(info.param); });
// The disks people carry: a stick or a drive unmounted lazily while a download writes to it.
INSTANTIATE_TEST_SUITE_P(FileSystems, DetachedDisks,
                         ::testing::ValuesIn(downloadCases({FileSystemKind::fat, FileSystemKind::exfat,
                                                            FileSystemKind::ntfs})),
                         [](const auto& info) { return caseName(info.param); });

} // namespace
} // namespace quillmere::testing
