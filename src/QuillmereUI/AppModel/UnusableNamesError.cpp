/*
 * Composes the texts for download items left out because of their names. The message is built
 * once, at construction, while the diagnostic text is put together on each call and carries the
 * reasons without the names.
 */
#include "QuillmereUI/AppModel/UnusableNamesError.h"

#include "QuillmereUI/Toolkit/VisibleServerText.h"

#include <algorithm>

namespace quillmere {

namespace {

std::string messageFor(const std::vector<UnusableNamesError::Item>& items) {
    // One paragraph per reason, in the order the reasons first occur.
    std::vector<const DestinationPublicationError*> reasons;
    // The pointers refer into `items`, which must not change while they are in use.
    for (const auto& item : items) {
        if (std::none_of(reasons.begin(), reasons.end(),
                         [&](const DestinationPublicationError* seen) { return *seen == item.reason; })) {
            reasons.push_back(&item.reason);
        }
    }
    std::string message;
    for (const DestinationPublicationError* reason : reasons) {
        std::vector<std::string> names;
        // Items a and c with one reason and b with another give two paragraphs: "a and c were",
        // then "b was".
        for (const auto& item : items) {
            if (item.reason == *reason) {
                names.push_back(item.name);
            }
        }
        if (!message.empty()) {
            message += "\n\n";
        }
        message += quotedServerNames(names, UnusableNamesError::namesShown) +
                   (names.size() == 1 ? " was" : " were") + " not queued. " + reason->message();
    }
    return message;
}

} // namespace

// messageFor reads the member, not the moved-from parameter; this needs items_ declared before
// message_.
UnusableNamesError::UnusableNamesError(std::vector<Item> items)
    : items_(std::move(items)), message_(messageFor(items_)) {}

std::string UnusableNamesError::diagnosticText() const {
    std::string text = "UnusableNamesError(items=" + std::to_string(items_.size()) + ")";
    for (const auto& item : items_) {
        const std::string reason = item.reason.diagnosticText();
        // Three items with the same reason add its text once.
        if (text.find(reason) == std::string::npos) {
            text += " " + reason;
        }
    }
    return text;
}

} // namespace quillmere
