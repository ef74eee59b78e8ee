#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace quillmere {

// The application's fixed texts speak of the platform they were first written for ("this Mac", "in Finder",
// "System Settings", "iCloud Keychain", "iCloud sync"). This is the one place that says them the way they are
// true here ("this computer", "in the file manager", "system settings", "the keyring", "sync"), with the
// phrases and plurals grammar needs; a replacement that begins a sentence begins with a capital letter. Only
// whole words change ("Macintosh" stays). Pass fixed texts and patterns only, never user data, server
// messages or log lines: a file named "Mac notes" must keep its name.
std::string platformWording(std::string_view text);
QString platformWording(const QString& text);

} // namespace quillmere
