#include "QuillmereUI/Toolkit/PlatformWording.h"

#include <array>
#include <utility>

namespace quillmere {

namespace {

// Phrases come before the words they contain: the first entry that matches at a position wins. A
// replacement is written as it reads inside a sentence; at the start of one it gets a capital letter.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> replacements{{
    {"Keep Mac awake", "Keep the computer awake"},
    {"Show Export in Finder", "Show Export in File Manager"},
    {"Show in Finder", "Show in File Manager"},
    {"a Finder folder", "a folder in the file manager"},
    {"in Finder", "in the file manager"},
    {"Finder", "file manager"},
    {"Waiting for iCloud", "waiting for the sync service"},
    {"Sign in to iCloud", "sign in to the sync service"},
    {"iCloud Keychain", "the keyring"},
    {"iCloud account", "sync account"},
    {"iCloud sync", "sync"},
    {"your synced Macs", "this computer"},
    {"iCloud", "sync service"},
    {"System Settings", "system settings"},
    {"macOS", "Linux"},
    {"Macs", "computers"},
    {"Mac", "computer"},
}};

bool isWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether `position` begins the text or a sentence in it (after a full stop, a question or exclamation mark
// or a line break, and any spaces).
bool startsSentence(std::string_view text, std::size_t position) {
    while (position > 0 && text[position - 1] == ' ') {
        --position;
    }
    if (position == 0) {
        return true;
    }
    const char before = text[position - 1];
    return before == '.' || before == '!' || before == '?' || before == '\n';
}

void appendCapitalised(std::string& result, std::string_view replacement) {
    const std::size_t first = result.size();
    result += replacement;
    if (result[first] >= 'a' && result[first] <= 'z') {
        result[first] = static_cast<char>(result[first] - 'a' + 'A');
    }
}

// The replacement of the entry that matches `text` at `position` as whole words, or nothing.
const std::pair<std::string_view, std::string_view>* matchAt(std::string_view text, std::size_t position) {
    if (position > 0 && isWordCharacter(text[position - 1])) {
        return nullptr;
    }
    const std::string_view rest = text.substr(position);
    for (const auto& entry : replacements) {
        if (rest.starts_with(entry.first) &&
            (rest.size() == entry.first.size() || !isWordCharacter(rest[entry.first.size()]))) {
            return &entry;
        }
    }
    return nullptr;
}

} // namespace

std::string platformWording(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    std::size_t position = 0;
    while (position < text.size()) {
        if (const auto* entry = matchAt(text, position)) {
            if (startsSentence(text, position)) {
                appendCapitalised(result, entry->second);
            } else {
                result += entry->second;
            }
            position += entry->first.size();
        } else {
            result += text[position++];
        }
    }
    return result;
}

QString platformWording(const QString& text) {
    return QString::fromStdString(platformWording(text.toStdString()));
}

} // namespace quillmere
