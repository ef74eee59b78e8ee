/*
 * Checks the JSON file that holds the window layout, from both sides: a layout saved by a store
 * reads back equal and has the expected text, and files written by hand show which forms the
 * reader takes. Where a file is missing or breaks the rules, the reader gives the default layout
 * and does not fail.
 */
#include "QuillmereCore/DurableFile.h"
#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "QuillmereUI/AppModel/WindowLayout.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::TemporaryDirectory;

TEST(WindowLayoutFile, ALayoutWrittenAndReadBackIsTheSame) {
    TemporaryDirectory folder;
    // Neither folder exists yet, so save has to create both.
    const WindowSessionStore store(WindowSessionStore::fileIn(folder / "new" / "data"));
    const WindowLayout layout{{{UUID::random(), testing::makeProfile(), "/srv/with space/ü"},
                               {UUID::random(), testing::makeProfile("other.example.com"), std::nullopt}},
                              true};
    store.save(layout.connections, layout.allTransfers);
    EXPECT_EQ(readWindowLayout(store.url()), layout);

    // Compact, keys sorted, a slash written as it is; a session without a path has no "path" key.
    const std::string text = readFile(store.url());
    EXPECT_TRUE(text.starts_with("{\"allTransfers\":true,\"connections\":[{\"instanceID\":\"")) << text;
    EXPECT_NE(text.find("\"path\":\"/srv/with space/\u00fc\",\"profile\":{"), std::string::npos) << text;
    EXPECT_EQ(text.find("\\/"), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The text is parsed again because a search for the missing key would hit the path of the
    // other session.
    const Json written = json::parse(text);
    EXPECT_FALSE(written["connections"][1].contains("path"));
}

TEST(WindowLayoutFile, ReadsTheFormsTheRulesAcceptAndNothingElse) {
    const WindowSession session{UUID::random(), testing::makeProfile(), std::nullopt};
    Json withExtraKeys = toJson(WindowLayout{{session}, true});
    withExtraKeys["unknown"] = 1;
    withExtraKeys["connections"][0]["size"] = "1120x700";
    // One session without a profile spoils the whole file: the expected layout is the default one,
    // although the file also holds allTransfers=true.
    Json withoutProfile = toJson(WindowLayout{{session}, true});
    withoutProfile["connections"][0].erase("profile");
    struct Case {
        const char* name;
        std::string file;
        WindowLayout layout;
    };
    // A bare list has no place for allTransfers, so it reads as false.
    const Case cases[] = {
        {"other keys are ignored", json::serialize(withExtraKeys), {{session}, true}},
        {"the older form: a bare list", json::serialize(Json::array({toJson(session)})), {{session}, false}},
        {"no allTransfers", "{\"connections\":[]}", {}},
        {"a session without its profile", json::serialize(withoutProfile), {}},
        {"not JSON", "{\"allTransfers\":tr", {}},
        {"empty", "", {}},
    };
    TemporaryDirectory folder;
    for (const auto& c : cases) {
        // The cases share one file, which each of them overwrites in full.
        writeFileAtomically(folder / "windows.json", c.file);
        EXPECT_EQ(readWindowLayout(folder / "windows.json"), c.layout) << c.name;
    }
    EXPECT_EQ(readWindowLayout(folder / "missing.json"), WindowLayout{});
}

} // namespace
} // namespace quillmere
