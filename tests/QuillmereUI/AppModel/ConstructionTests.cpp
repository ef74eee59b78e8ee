/*
 * Builds the model over prepared data folders and checks what it makes of them, without starting
 * it. Connections and the transfer queue are opened during construction, and a failure there
 * leaves an object that can still be queried but has empty state and a startup error. The window
 * layout is read from its own file, and an unreadable one simply counts as empty. Files are
 * written before the model is built, and the log is read back for the lines the start must
 * produce.
 */
#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/Json.h"
#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "support/ui/ModelTestServices.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::ModelTestServices;

// Every file below `folder` with its bytes.
std::map<fs::path, std::string> contentsOf(const fs::path& folder) {
    std::map<fs::path, std::string> files;
    // Directories themselves are left out, so two results are equal when the same regular files
    // hold the same bytes.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files[entry.path()] = readFile(entry.path());
        }
    }
    return files;
}

std::string windowsFile(const std::vector<WindowSession>& sessions, bool allTransfers) {
    // Writes the form with an object that carries both the sessions and the allTransfers flag, as
    // opposed to the bare list that one row below builds by hand.
    return json::serialize(toJson(WindowLayout{sessions, allTransfers}));
}

std::vector<std::string> appMessages(const testing::LogRecorder& log) {
    std::vector<std::string> messages;
    for (const auto& record : log.records()) {
        // Keeps only the category of the application itself, so lines that other components log
        // during construction do not disturb the counts.
        if (record.category == "app") {
            messages.push_back(record.message);
        }
    }
    return messages;
}

// Construction may not write to the folder whether it succeeds or fails. Damaged files in
// particular must survive byte for byte, so that the user's data is not replaced by empty data.
TEST(QuillmereModelConstruction, OpensTheSavedDataOrSaysPlainlyThatItCouldNotAndChangesNothing) {
    const std::string startupError(QuillmereModel::startupErrorText);
    const WindowSession saved{UUID::random(), testing::makeProfile(), "/srv"};
    struct Case {
        const char* name;
        // Writes the case's files into the temporary folder and answers the data folder to use.
        std::function<fs::path(const fs::path&)> prepare;
        // The two can differ: a damaged transfers.json leaves the connections open, while a
        // damaged connections.json leaves neither open.
        bool connectionsOpen;
        bool queueOpen;
        std::optional<std::string> error; // exact, where the reason is known
    };
    const Case cases[] = {
        {"empty folder", [](const fs::path& folder) { return folder; }, true, true, std::nullopt},
        {"bad transfers.json",
         [&](const fs::path& folder) {
             writeFileAtomically(folder / "transfers.json", "{\"version\": 1, \"instances\": [");
             // A valid layout with one window and allTransfers set. It makes the later check for
             // an empty layout meaningful, since the emptiness then comes from the failed queue
             // and not from a missing file.
             writeFileAtomically(folder / "windows.json", windowsFile({saved}, true));
             return folder;
         },
         true, false, startupError + "\n\nThe data couldn't be read because it isn't in the correct format."},
        {"bad connections.json",
         [&](const fs::path& folder) {
             writeFileAtomically(folder / "connections.json", "{\"version\": 2}");
             writeFileAtomically(folder / "windows.json", windowsFile({saved}, true));
             return folder;
         },
         false, false, std::nullopt},
        {"the folder is a file",
         [](const fs::path& folder) {
             writeFileAtomically(folder / "data", "not a folder");
             return folder / "data";
         },
         false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelTestServices fakes;
        auto services = fakes.services();
        services.dataDirectory = c.prepare(fakes.dataFolder());
        // Taken after prepare and over the whole temporary folder, which also covers the row whose
        // data folder is really a file inside it.
        const auto before = contentsOf(fakes.dataFolder());

        const QuillmereModel model(services);

        EXPECT_EQ(model.connections() != nullptr, c.connectionsOpen);
        EXPECT_EQ(model.coordinator() != nullptr, c.queueOpen);
        EXPECT_EQ(model.windowSessions().has_value(), c.queueOpen);
        EXPECT_EQ(contentsOf(fakes.dataFolder()), before);
        if (c.queueOpen) {
            EXPECT_EQ(model.startupError(), std::nullopt);
            continue;
        }
        ASSERT_TRUE(model.startupError());
        // The fixed text comes first, then a blank line, then the reason. Only the transfers.json
        // row pins the reason down exactly.
        EXPECT_TRUE(model.startupError()->starts_with(startupError + "\n\n")) << *model.startupError();
        if (c.error) {
            EXPECT_EQ(model.startupError(), c.error);
        }
        EXPECT_EQ(fakes.log->messages(LogLevel::error, "Opening saved connection/queue data failed; ").size(),
                  1u);
        // The saved windows are ignored when the queue did not open, and the summary below still
        // has to work with zero counts instead of relying on a coordinator.
        EXPECT_EQ(model.layoutToRestore(), WindowLayout{});
        EXPECT_EQ(model.savedLayout(), WindowLayout{});
        EXPECT_TRUE(model.browserPaths().empty());
        EXPECT_EQ(model.diagnosticSummary(),
                  "Saved profiles: 0\nInstances: 0, jobs: 0\nKeep awake: true\n"
                  "Finish alerts: notification=true sound=complete authorization=0");
    }
}

TEST(QuillmereModelConstruction, StartsWithTheStateTheViewsExpectAndLogsItsStart) {
    ModelTestServices fakes;
    const QuillmereModel model(fakes.services());
    EXPECT_EQ(model.settingsTab(), SettingsTab::general);
    EXPECT_TRUE(model.profiles().empty());
    EXPECT_EQ(model.transfers(), TransferQueueSnapshot::empty());
    EXPECT_EQ(model.syncStatus(), "Loading connections\u2026");
    EXPECT_EQ(model.notificationStatus(), NotificationAuthorization::notDetermined);
    // The exact comparison works because the time comes from the fake clock, not from the running
    // system clock.
    EXPECT_EQ(model.publishedAsOf(), fakes.clock->continuousNow());
    EXPECT_TRUE(model.certificateApprovals().requests().empty());
    EXPECT_EQ(model.credentials()->service(), "com.orvik.Quillmore.credentials");
    const auto messages = appMessages(*fakes.log);
    // Exactly the start line and the window count. The assertion also protects the two index
    // accesses below.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[0].starts_with("Starting model; Quillmere ")) << messages[0];
    EXPECT_EQ(messages[1], "Windows to restore: connections=0 allTransfers=false");
}

TEST(QuillmereModelConstruction, ReadsTheWindowLayoutByItsReadingRules) {
    const WindowSession first{UUID::random(), testing::makeProfile(), "/first"};
    // The same instance as the first session but with another path, for the row that has one
    // instance in two windows.
    const WindowSession again{first.instanceID, first.profile, "/second"};
    const WindowSession pathless{UUID::random(), testing::makeProfile("other.example.com"), std::nullopt};
    struct Case {
        const char* name;
        // No value means that no file is written at all, which must give the same result as a file
        // that cannot be read.
        std::optional<std::string> file;
        WindowLayout layout;
        // One path per instance. For first, again and pathless the layout keeps all three
        // sessions, but this map has a single entry: the repeated instance keeps "/first", and the
        // session without a path adds nothing.
        std::unordered_map<UUID, std::string> paths;
        const char* logLine;
    };
    const Case cases[] = {
        {"missing", std::nullopt, {}, {}, "Windows to restore: connections=0 allTransfers=false"},
        {"invalid JSON",
         "{\"connections\": [",
         {},
         {},
         "Windows to restore: connections=0 allTransfers=false"},
        {"no allTransfers",
         "{\"connections\": []}",
         {},
         {},
         "Windows to restore: connections=0 allTransfers=false"},
        {"bare list (the older form)",
         json::serialize(Json::array({toJson(first), toJson(pathless)})),
         {{first, pathless}, false},
         {{first.instanceID, "/first"}},
         "Windows to restore: connections=2 allTransfers=false"},
        {"one instance in two windows: the first path counts",
         windowsFile({first, again, pathless}, true),
         {{first, again, pathless}, true},
         {{first.instanceID, "/first"}},
         "Windows to restore: connections=3 allTransfers=true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelTestServices fakes;
        if (c.file) {
            writeFileAtomically(fakes.dataFolder() / "windows.json", *c.file);
        }
        const QuillmereModel model(fakes.services());
        EXPECT_EQ(model.layoutToRestore(), c.layout);
        EXPECT_EQ(model.savedLayout(), c.layout);
        EXPECT_EQ(model.browserPaths(), c.paths);
        // Nothing is said about a file that could not be read: the start line and the count only.
        const auto messages = appMessages(*fakes.log);
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[1], c.logLine);
    }
}

} // namespace
} // namespace quillmere
