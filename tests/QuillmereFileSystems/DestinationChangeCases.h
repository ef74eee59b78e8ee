#pragma once

#include "DiskChangeCases.h"
#include "FileSystemDownloadCases.h"

#include <gtest/gtest.h>

// The download folder changes under a running download: renamed, removed, or its disk unmounted lazily (the
// mount taken away while the download still writes into it). Each file system's executable instantiates
// them for the kinds it mounts.
namespace quillmere::testing {

class ChangedDestinations : public ::testing::TestWithParam<FileSystemDownload>,
                            protected OnMountedFileSystem {
protected:
    void SetUp() override;
};

class DetachedDisks : public ::testing::TestWithParam<FileSystemDownload>, protected OnOwnMount {
protected:
    void SetUp() override;
};

} // namespace quillmere::testing
