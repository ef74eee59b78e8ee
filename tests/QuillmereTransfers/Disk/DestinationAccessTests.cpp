/*
 * Checks how a stored download destination becomes a folder whose access must be ended again, and
 * how an item on disk is told apart from others. The bookmark tests share one FakeBookmarks with
 * the DestinationAccess under test and read its counters afterwards, so an access left running or
 * ended twice shows up as a wrong number. The identity tests read real files, then check the JSON
 * form on values alone. Tests that create items do so in a TemporaryDirectory of their own.
 */
#include "QuillmereCore/DurableFile.h"
#include "QuillmereTransfers/Disk/DestinationAccess.h"
#include "QuillmereTransfers/Disk/LocalIdentity.h"
#include "QuillmereTransfers/Job/DownloadError.h"
#include "support/TemporaryDirectory.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <system_error>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryDirectory;

// A resolver standing in for scoped bookmarks: resolves every bookmark to `target` and counts accesses.
class FakeBookmarks final : public DestinationResolver {
public:
    explicit FakeBookmarks(URL target, bool grantsAccess = true)
        : target_(std::move(target)), grants_(grantsAccess) {}

    URL resolve(const DownloadDestination& destination) override {
        if (!destination.bookmark) {
            return destination.directory;
        }
        // Reached only for a destination that carries a bookmark: without one, the stored
        // directory is returned even while a failure is set.
        if (failure_) {
            std::rethrow_exception(failure_);
        }
        return target_;
    }
    bool startAccessing(const URL&) override {
        // Only a granted access counts as started, so started_ can be compared directly with
        // stopped_.
        started_ += grants_ ? 1 : 0;
        return grants_;
    }
    void stopAccessing(const URL&) noexcept override { ++stopped_; }

    URL target_;
    bool grants_;
    std::exception_ptr failure_;
    int started_ = 0;
    int stopped_ = 0;
};

// The folder given here is the stored directory, which FakeBookmarks passes over in favour of
// target_ because a bookmark is present.
DownloadDestination withBookmark(const fs::path& folder) {
    return DownloadDestination{URL::fileURL(folder.string(), true), bytesOf("bookmark"), "a.bin"};
}

TEST(DestinationAccessTests, BookmarkResolvingToAFolderIsUsedAndItsAccessEndsWithTheObject) {
    TemporaryDirectory directory;
    fs::create_directory(directory / "target");
    const auto bookmarks =
        std::make_shared<FakeBookmarks>(URL::fileURL((directory / "target").string(), true));
    {
        // "elsewhere" is never created and differs from the target, so falling back to the stored
        // directory would fail the URL comparison below.
        DestinationAccess access(withBookmark(directory / "elsewhere"), bookmarks);
        EXPECT_EQ(access.url(), bookmarks->target_);
        EXPECT_TRUE(access.scoped());
        access.stop();
        // The second stop, and the destructor after it, must add nothing: the count read after the
        // block is 1, not 2 or 3.
        access.stop();
        EXPECT_FALSE(access.scoped());
    }
    EXPECT_EQ(bookmarks->stopped_, 1);
    { DestinationAccess access(withBookmark(directory / "elsewhere"), bookmarks); }
    EXPECT_EQ(bookmarks->stopped_, 2) << "access ends when the object goes";
}

TEST(DestinationAccessTests, AnythingButAnExistingFolderIsInvalidAndLeavesNoAccessRunning) {
    TemporaryDirectory directory;
    writeFileAtomically(directory / "file", "x");
    fs::create_symlink(directory / "missing", directory / "dangling");
    // A regular file, a name with nothing at it, and a link whose target does not exist.
    for (const fs::path& target : {directory / "file", directory / "missing", directory / "dangling"}) {
        const auto bookmarks = std::make_shared<FakeBookmarks>(URL::fileURL(target.string(), true));
        try {
            DestinationAccess access(withBookmark(directory.path()), bookmarks);
            ADD_FAILURE() << target;
        } catch (const DownloadError& error) {
            EXPECT_EQ(error, DownloadError::invalidDestination()) << target;
        }
        // C++ runs no destructor for an object whose constructor threw, so an access started
        // during construction has to be ended before the exception leaves it.
        EXPECT_EQ(bookmarks->started_, bookmarks->stopped_) << target;
    }
}

TEST(DestinationAccessTests, ResolutionErrorsPassUnchanged) {
    const auto bookmarks = std::make_shared<FakeBookmarks>(URL::fileURL("/", true));
    bookmarks->failure_ = std::make_exception_ptr(std::runtime_error("stale"));
    EXPECT_THROW(DestinationAccess(withBookmark("/tmp"), bookmarks), std::runtime_error);
}

TEST(DestinationAccessTests, WithoutBookmarkTheStoredFolderIsUsedUnscoped) {
    TemporaryDirectory directory;
    const URL folder = URL::fileURL(directory.path().string(), true);
    // No resolver is passed, as there is no bookmark to resolve.
    DestinationAccess access(DownloadDestination{folder, std::nullopt, "a.bin"});
    EXPECT_EQ(access.url(), folder);
    EXPECT_FALSE(access.scoped());
}

TEST(LocalIdentityTests, IdentifiesAnItemAcrossRenamesAndRefusesLinks) {
    TemporaryDirectory directory;
    writeFileAtomically(directory / "a", "x");
    const LocalIdentity before = LocalIdentity::of(URL::fileURL((directory / "a").string()));
    // A rename within one file system keeps the inode, so the identity must not depend on the
    // name.
    fs::rename(directory / "a", directory / "b");
    EXPECT_EQ(LocalIdentity::of(URL::fileURL((directory / "b").string())), before);

    fs::create_symlink(directory / "b", directory / "link");
    EXPECT_THROW(LocalIdentity::of(URL::fileURL((directory / "link").string())), DownloadError)
        << "a link is refused even when it points at the expected file";

    try {
        // The rename above left nothing at "a", which must surface as the system's own error code.
        LocalIdentity::of(URL::fileURL((directory / "a").string()));
        ADD_FAILURE();
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
}

TEST(LocalIdentityTests, StoredFormNeedsBothNumbers) {
    // The device is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold exactly.
    const LocalIdentity identity{18446744073709551615u, 42, std::nullopt, std::nullopt};
    EXPECT_EQ(localIdentityFromJson(toJson(identity)), identity);
    EXPECT_THROW(localIdentityFromJson(Json{{"device", 1}}), JsonDecodingError);
    // Both keys are present here, so it is the negative inode that must be refused.
    EXPECT_THROW(localIdentityFromJson(Json{{"device", 1}, {"inode", -1}}), JsonDecodingError);
}

} // namespace
} // namespace quillmere
