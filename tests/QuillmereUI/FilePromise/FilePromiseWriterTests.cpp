/*
 * Checks the rules for promising a remote item to another program: which file name and type are
 * offered, which destinations are accepted, and that completion is reported once. Most tests run a
 * table of cases in which an empty optional stands for a refusal, and a refusal has to be
 * DownloadError's invalidDestination, not just any exception. No server is involved; entries are
 * made up and the model runs on fake services.
 */
#include "QuillmereTransfers/Job/DownloadError.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/ConnectionWindow/DirectSaveURI.h"
#include "QuillmereUI/ConnectionWindow/FilePromiseWriter.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/ModelTestServices.h"
#include "support/ui/RunTask.h"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace quillmere {
namespace {

using testing::runToEnd;

// The path is built from name before name is moved from; the other way round it would end at
// "/srv/".
RemoteEntry entryNamed(std::string name, RemoteEntryKind kind = RemoteEntryKind::file) {
    RemoteEntry entry;
    entry.path = "/srv/" + name;
    entry.name = std::move(name);
    entry.kind = kind;
    return entry;
}

// Rethrowing is the way to look inside an exception_ptr. The pointer must not be null, and a
// DownloadError of another case gives false.
bool isInvalidDestination(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DownloadError& failure) {
        return failure.errorCase() == DownloadError::Case::invalidDestination;
    } catch (...) {
        return false;
    }
}

TEST(FilePromiseWriter, PromisesTheEntryNameOrAFallbackThatIsAValidFileName) {
    struct Case {
        std::string name;
        std::string promised;
    };
    // The limit is 248 bytes. 245 + 4 = 249 is too long, yet "Downloaded file.txt" fits. For the
    // long extension, "Downloaded file." is 16 bytes and 16 + 233 = 249, so the extension is
    // dropped as well. ".." is short enough but names a folder.
    const std::vector<Case> cases = {
        {"report.pdf", "report.pdf"},
        {std::string(248, 'a'), std::string(248, 'a')},
        // 249 bytes: too long, but its extension fits.
        {std::string(245, 'a') + ".txt", "Downloaded file.txt"},
        // The extension alone makes "Downloaded file." + it longer than 248 bytes.
        {std::string(20, 'a') + "." + std::string(233, 'x'), "Downloaded file"},
        {std::string(249, 'a'), "Downloaded file"},
        {"..", "Downloaded file"},
    };
    testing::ModelTestServices fakes;
    QuillmereModel model(fakes.services());
    for (const Case& c : cases) {
        const FilePromiseWriter writer(entryNamed(c.name), UUID::random(), &model);
        EXPECT_EQ(writer.promisedFileName(), c.promised)
            << c.name.size() << " bytes: " << c.name.substr(0, 24);
    }
}

TEST(FilePromiseWriter, OffersFoldersAsFoldersAndFilesByExtensionElsePlainData) {
    struct Case {
        RemoteEntry entry;
        std::string type;
    };
    // The kind is decided before the extension: a directory called photos.png is still a folder.
    // An unknown extension and a missing one end in the same plain type.
    const std::vector<Case> cases = {
        {entryNamed("photos.png", RemoteEntryKind::directory), "inode/directory"},
        {entryNamed("report.pdf"), "application/pdf"},
        {entryNamed("notes.txt"), "text/plain"},
        {entryNamed("data.qzxv9"), "application/octet-stream"},
        {entryNamed("README"), "application/octet-stream"},
    };
    testing::ModelTestServices fakes;
    QuillmereModel model(fakes.services());
    const UUID instance = UUID::random();
    for (const Case& c : cases) {
        const FilePromiseWriter writer(c.entry, instance, &model);
        EXPECT_EQ(writer.prepare(), c.type) << c.entry.name;
        // The log is shared by all cases, so the last match belongs to this writer. prepare() has
        // to run first, since back() needs at least one message.
        EXPECT_EQ(fakes.log->messages(LogLevel::debug, "File promise prepared").back(),
                  "File promise prepared promise=" + writer.promiseID().uuidString() +
                      " instance=" + instance.uuidString() + " remote=" + c.entry.path + " type=" + c.type);
    }
}

TEST(FilePromiseWriter, TakesOnlyAPlainNameInsideAnExistingLocalFolder) {
    const testing::TemporaryDirectory root("quillmere-drop-");
    const std::string folder = root.path().string();
    std::filesystem::create_directory(root.path() / "in");
    // A regular file, used below as a parent that exists but is no folder. The temporary stream
    // closes at the end of the statement.
    std::ofstream(root.path() / "plain") << "x";
    struct Case {
        std::string url;
        std::optional<std::string> folder; // none: invalidDestination
    };
    // "in/sub" is never created, so the ".." after it has to resolve without that folder. The
    // refused ones are, in turn, another scheme, a relative path, a last part that is "..", an
    // empty last part, a missing parent and a parent that is a file.
    const std::vector<Case> cases = {
        {"file://" + folder + "/in/name.txt", folder + "/in"},
        {"file://" + folder + "/in/sub/../name.txt", folder + "/in"},
        {"http://example.invalid" + folder + "/in/name.txt", std::nullopt},
        {"file:in/name.txt", std::nullopt},
        {"file://" + folder + "/in/..", std::nullopt},
        {"file://" + folder + "/in/", std::nullopt},
        {"file://" + folder + "/missing/name.txt", std::nullopt},
        {"file://" + folder + "/plain/name.txt", std::nullopt},
    };
    for (const Case& c : cases) {
        // Even the refused cases must parse, which shows that the refusal comes from
        // destinationFolder and not from the URL parser.
        const std::optional<URL> url = URL::parse(c.url);
        ASSERT_TRUE(url) << c.url;
        if (c.folder) {
            EXPECT_EQ(runToEnd(FilePromiseWriter::destinationFolder(*url)).fileSystemPath(), c.folder)
                << c.url;
            continue;
        }
        try {
            runToEnd(FilePromiseWriter::destinationFolder(*url));
            // Reached only when nothing was thrown; it records the failure and the loop goes on.
            ADD_FAILURE() << "taken: " << c.url;
        } catch (...) {
            EXPECT_TRUE(isInvalidDestination(std::current_exception())) << c.url;
        }
    }
}

TEST(FilePromiseWriter, DropTargetURIsNameOnlyThisMachinesFiles) {
    struct Case {
        std::string uri;
        std::optional<std::string> path; // none: invalidDestination
    };
    // The host may be empty, absent, "localhost" in any case, or the name passed in. Escapes are
    // decoded as UTF-8, so %C3%A9 becomes one é. A cut-off escape, an encoded NUL and a URI
    // without a path are refused.
    const std::vector<Case> cases = {
        {"file:///a%20b/n", "/a b/n"},
        {"file://localhost/tmp/n.txt", "/tmp/n.txt"},
        {"FILE://LocalHost/tmp/n.txt", "/tmp/n.txt"},
        {"file://workstation/tmp/%C3%A9t%C3%A9", "/tmp/\u00e9t\u00e9"},
        {"file:/tmp/n", "/tmp/n"},
        {"file://elsewhere/tmp/n", std::nullopt},
        {"smb://workstation/tmp/n", std::nullopt},
        {"file://", std::nullopt},
        {"file:///tmp/bad%2", std::nullopt},
        {"file:///tmp/nul%00byte", std::nullopt},
        {"file://localhost", std::nullopt},
    };
    for (const Case& c : cases) {
        try {
            const URL url = directSaveDestination(c.uri, "workstation");
            // A failed ASSERT returns from the test, so a URI taken wrongly ends the run before
            // the empty path is compared.
            ASSERT_TRUE(c.path) << "taken: " << c.uri;
            EXPECT_EQ(url.fileSystemPath(), c.path) << c.uri;
        } catch (...) {
            EXPECT_FALSE(c.path) << "refused: " << c.uri;
            EXPECT_TRUE(isInvalidDestination(std::current_exception())) << c.uri;
        }
    }
    // The same rule with this machine's real name, whatever it is.
    EXPECT_NO_THROW(directSaveDestination("file://" + localHostName() + "/tmp/n", localHostName()));
}

TEST(FilePromiseCompletion, CallsBackOnceWhenEightThreadsCompleteAtOnce) {
    std::atomic<int> calls = 0;
    PromiseCompletion completion([&](std::exception_ptr) { ++calls; });
    // Holds the threads in a spin until all eight exist, so that their calls to complete() overlap
    // as much as possible.
    std::atomic<bool> go = false;
    std::vector<std::jthread> threads;
    for (int thread = 0; thread < 8; ++thread) {
        threads.emplace_back([&] {
            while (!go) {
                std::this_thread::yield();
            }
            completion.complete(nullptr);
        });
    }
    go = true;
    // Destroying a jthread joins it, so the count below is final.
    threads.clear();
    EXPECT_EQ(calls, 1);
    // A late completion is dropped even when it carries an error and the first one did not.
    completion.complete(std::make_exception_ptr(UserCancelledError()));
    EXPECT_EQ(calls, 1);
}

} // namespace
} // namespace quillmere
