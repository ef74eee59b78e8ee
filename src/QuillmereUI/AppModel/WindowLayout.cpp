/*
 * Converts the open windows to and from JSON and keeps them in a file. Saving turns sessions into
 * a layout and replaces the file with it; reading goes the other way, trying two document shapes.
 * The decoders throw on input they cannot use, and readWindowLayout turns that into an empty
 * layout.
 */
#include "QuillmereUI/AppModel/WindowLayout.h"

#include "QuillmereCore/DurableFile.h"

namespace quillmere {

Json toJson(const WindowSession& session) {
    Json object = Json::object();
    object["instanceID"] = json::encodeUUID(session.instanceID);
    object["profile"] = toJson(session.profile);
    if (session.path) {
        object["path"] = *session.path;
    }
    return object;
}

WindowSession windowSessionFromJson(const Json& value, std::string_view context) {
    const Json& object = json::expectObject(value, context);
    // The values fill WindowSession by position, so they must follow the order of its members.
    return WindowSession{json::field(object, "instanceID", json::decodeUUID),
                         connectionProfileFromJson(json::required(object, "profile"), "profile"),
                         json::optionalField(object, "path", json::decodeString)};
}

Json toJson(const WindowLayout& layout) {
    Json connections = Json::array();
    for (const auto& session : layout.connections) {
        connections.push_back(toJson(session));
    }
    return Json{{"allTransfers", layout.allTransfers}, {"connections", std::move(connections)}};
}

namespace {

std::vector<WindowSession> sessionsFromJson(const Json& value, std::string_view context) {
    std::vector<WindowSession> sessions;
    // One element that fails to decode throws out of the loop, so a list is read whole or not at
    // all.
    for (const auto& element : json::expectArray(value, context)) {
        sessions.push_back(windowSessionFromJson(element, context));
    }
    return sessions;
}

} // namespace

WindowLayout windowLayoutFromJson(const Json& value, std::string_view context) {
    const Json& object = json::expectObject(value, context);
    return WindowLayout{sessionsFromJson(json::required(object, "connections"), "connections"),
                        json::field(object, "allTransfers", json::decodeBool)};
}

void WindowSessionStore::save(const std::vector<WindowSession>& sessions, bool allTransfers) const {
    std::filesystem::create_directories(url_.parent_path());
    // Serialized in full before the file is touched, so a failure here costs nothing already
    // saved.
    const std::string contents = json::serialize(toJson(WindowLayout{sessions, allTransfers}));
    writeFileAtomically(url_, contents);
}

WindowLayout readWindowLayout(const std::filesystem::path& url) {
    // A crash before a save's rename leaves its temporary copy for good unless it is removed here, under
    // the data folder's lock.
    removeLeftoverTemporaries(url);
    Json document;
    // Parsing stands apart from decoding so that one parsed document can be tried in both forms.
    try {
        document = json::parse(readFile(url));
    } catch (const std::exception&) {
        return {};
    }
    // A bare array is not an object, so it fails here and falls through to the older form. An
    // object that lacks "allTransfers" fails both attempts and gives the empty layout.
    try {
        return windowLayoutFromJson(document, "windows");
    } catch (const std::exception&) {
    }
    try {
        return WindowLayout{sessionsFromJson(document, "windows"), false};
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace quillmere
