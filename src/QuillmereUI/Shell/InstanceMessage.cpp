/*
 * Turns a start's arguments into a message, and a message into its wire line and back, with
 * decode() as strict about form as encoded() is in writing it.
 */
#include "QuillmereUI/Shell/InstanceMessage.h"

#include "QuillmereCore/Json.h"

#include <QString>
#include <QUrl>

namespace quillmere {

InstanceMessage InstanceMessage::fromArguments(const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments) {
        const QUrl address(QString::fromStdString(argument), QUrl::StrictMode);
        // A scheme of one letter is a drive-like path, not an address a desktop would hand over.
        if (address.isValid() && address.scheme().size() > 1 && !address.isRelative()) {
            // The argument goes on exactly as given, not as QUrl would rewrite it.
            return opening(argument);
        }
    }
    return activate();
}

std::string InstanceMessage::encoded() const {
    Json object = Json::object();
    if (url) {
        object["url"] = *url;
    } else {
        object["activate"] = true;
    }
    return json::serialize(object) + "\n";
}

std::optional<InstanceMessage> InstanceMessage::decode(std::string_view line) {
    // The newline counts towards the limit, so the longest line accepted here is 65535 bytes.
    if (line.size() >= sizeLimit) {
        return std::nullopt;
    }
    const Json object = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    // Text that is not JSON parses to a discarded value, which is no object, so it ends here too;
    // so does an object with both keys.
    if (!object.is_object() || object.size() != 1) {
        return std::nullopt;
    }
    if (const auto found = object.find("activate");
        found != object.end() && found->is_boolean() && found->get<bool>()) {
        return activate();
    }
    if (const auto found = object.find("url"); found != object.end() && found->is_string()) {
        std::string url = found->get<std::string>();
        if (url.empty()) {
            return std::nullopt;
        }
        return opening(std::move(url));
    }
    return std::nullopt;
}

} // namespace quillmere
