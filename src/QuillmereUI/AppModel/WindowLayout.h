#pragma once

#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereCore/Json.h"
#include "QuillmereCore/UUID.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// One open connection window: its connection instance, that instance's profile and the remote folder it
// showed last.
struct WindowSession {
    UUID instanceID;
    ConnectionProfile profile;
    std::optional<std::string> path;

    friend bool operator==(const WindowSession&, const WindowSession&) = default;
};

// The windows to reopen at the next launch: the connection windows in the order of the queue's instances,
// and whether the All Transfers window was open. The default value is the empty layout.
struct WindowLayout {
    std::vector<WindowSession> connections;
    bool allTransfers = false;

    friend bool operator==(const WindowLayout&, const WindowLayout&) = default;
};

// What restoration hands the first window: the instances whose windows to open, in layout order.
struct RestoredWindows {
    std::vector<UUID> connections;
    bool allTransfers = false;

    friend bool operator==(const RestoredWindows&, const RestoredWindows&) = default;
};

// {"instanceID": ..., "path": ..., "profile": {...}}, "path" left out when absent. Reading requires
// "instanceID" and "profile" and ignores other keys.
Json toJson(const WindowSession& session);
WindowSession windowSessionFromJson(const Json& value, std::string_view context = "");
// {"allTransfers": ..., "connections": [...]}; reading requires both.
Json toJson(const WindowLayout& layout);
WindowLayout windowLayoutFromJson(const Json& value, std::string_view context = "");

// The layout file, "windows.json" in the data folder.
class WindowSessionStore {
public:
    static constexpr std::string_view fileName = "windows.json";

    explicit WindowSessionStore(std::filesystem::path url) : url_(std::move(url)) {}

    static std::filesystem::path fileIn(const std::filesystem::path& dataFolder) {
        return dataFolder / fileName;
    }

    const std::filesystem::path& url() const { return url_; }

    // Creates the containing folder when missing, then replaces the file atomically with the layout in
    // compact JSON with sorted keys. Throws the failing step's error, leaving the previous file.
    void save(const std::vector<WindowSession>& sessions, bool allTransfers) const;

private:
    std::filesystem::path url_;
};

// The layout saved in `url`. A missing, unreadable or undecodable file gives the empty layout; the older
// form, a bare list of sessions, gives those sessions with allTransfers false. Never throws, logs nothing.
// Removes what a save cut short left beside the file: call it under the data folder's lock.
WindowLayout readWindowLayout(const std::filesystem::path& url);

} // namespace quillmere
