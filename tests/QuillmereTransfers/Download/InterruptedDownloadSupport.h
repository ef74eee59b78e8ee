#pragma once

#include "QuillmereTransfers/Disk/WorkArea/DownloadTestSupport.h"
#include "support/FakeRemoteSession.h"

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>

// What the tests of downloads cut short (a crash, a power loss) share: the served tree, the items that hold
// the names a download would like to take, and what the download must end with.
namespace quillmere::testing::interrupted {

constexpr std::uint64_t MiB = 1'048'576;
constexpr std::uint64_t fileSize = 5 * MiB; // three chunks: the copy has steps between them
constexpr std::uint8_t folderFileSeed = 9;

// A file of three chunks, and a folder holding one and a few small files. The large files' bytes are made
// once per process (and shared with its children): making them is most of the work of a restart.
inline void serveSource(FakeRemoteServer& server) {
    static const Bytes file = patternBytes(fileSize);
    static const Bytes folderFile = patternBytes(fileSize, folderFileSeed);
    server.addFile("/srv/big.bin", file);
    server.addFile("/srv/tree/big.bin", folderFile);
    server.addFile("/srv/tree/sub/small.txt", bytesOf("small"));
    server.addFile("/srv/tree/sub/empty", Bytes{});
}

inline const RemoteFileVersion& servedFileVersion() {
    static const RemoteFileVersion version{fileSize, Date{700000000}};
    return version;
}

// Every regular file below `root`, by relative path, with its contents.
inline std::map<std::string, std::string> contentsBelow(const std::filesystem::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
        if (item.is_regular_file()) {
            files[std::filesystem::relative(item.path(), root).string()] = readFile(item.path());
        }
    }
    return files;
}

// Items in `destination` that already hold the names the downloads of "big.bin" and "tree" would like.
inline void seedTakenNames(const std::filesystem::path& destination) {
    writeFileAtomically(destination / "big.bin", "existing");
    writeFileAtomically(destination / "big.bin.partial", "existing partial");
    std::filesystem::create_directories(destination / "tree" / "sub");
    writeFileAtomically(destination / "tree" / "sub" / "small.txt", "existing small");
    std::filesystem::create_directory(destination / "tree.partial");
}

// The names of the seeded items at the top of the destination.
inline std::vector<std::string> takenNames() {
    return {"big.bin", "big.bin.partial", "tree", "tree.partial"};
}

inline void expectTakenNamesUntouched(const std::filesystem::path& destination) {
    EXPECT_EQ(fileText(destination / "big.bin"), "existing");
    EXPECT_EQ(fileText(destination / "big.bin.partial"), "existing partial");
    EXPECT_EQ(contentsBelow(destination / "tree"),
              (std::map<std::string, std::string>{{"sub/small.txt", "existing small"}}));
    EXPECT_TRUE(std::filesystem::is_empty(destination / "tree.partial"));
}

// The downloads of "/srv/big.bin" and "/srv/tree", as published beside the seeded items.
inline void expectPublishedFile(const std::filesystem::path& file) {
    EXPECT_EQ(bytesOf(fileText(file)), patternBytes(fileSize));
}

inline void expectPublishedFolder(const std::filesystem::path& folder) {
    const auto published = contentsBelow(folder);
    ASSERT_EQ(published.size(), 3u);
    EXPECT_EQ(bytesOf(published.at("big.bin")), patternBytes(fileSize, folderFileSeed));
    EXPECT_EQ(published.at("sub/small.txt"), "small");
    EXPECT_EQ(published.at("sub/empty"), "");
}

} // namespace quillmere::testing::interrupted
