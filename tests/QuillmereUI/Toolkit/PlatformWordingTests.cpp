/*
 * Checks how texts written for a Mac are reworded for a Linux desktop, comparing whole sentences
 * so that articles, capitals and punctuation are covered along with the replaced words. The table
 * goes through the std::string overload, and a last check covers the one for QString.
 */
#include "QuillmereUI/Toolkit/PlatformWording.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

TEST(PlatformWording, SaysThePlatformsWordsTheWayTheyAreTrueHere) {
    struct Case {
        const char* text;
        const char* wording;
    };
    // Longer phrases have to win over the words inside them: "iCloud Keychain" becomes "the
    // keyring", where replacing "iCloud" first would leave a stray "Keychain". In the same way
    // "iCloud account" becomes "sync account", and "your synced Macs" becomes "this computer" with
    // no plural left. Finder depends on its surroundings: "Show in Finder" is a title and gives
    // "File Manager", while running text gets "the file manager". A sentence starts at the
    // beginning of the text and after a full stop, exclamation mark, question mark or line break.
    const Case cases[] = {
        {"Saved on this Mac", "Saved on this computer"},
        {"Keep Mac awake during downloads", "Keep the computer awake during downloads"},
        {"Click the notification to show the downloads in Finder.",
         "Click the notification to show the downloads in the file manager."},
        {"Drag remote files to a Finder folder, or select them and click Download.",
         "Drag remote files to a folder in the file manager, or select them and click Download."},
        {"Show in Finder", "Show in File Manager"},
        {"Show Export in Finder", "Show Export in File Manager"},
        {"Notifications from Quillmere are turned off in System Settings.",
         "Notifications from Quillmere are turned off in system settings."},
        {"Passwords and private keys sync securely through iCloud Keychain.",
         "Passwords and private keys sync securely through the keyring."},
        {"An item in this folder needs a longer path than macOS allows (",
         "An item in this folder needs a longer path than Linux allows ("},
        {"the Mac\u2019s identifier", "the computer\u2019s identifier"},
        // The sync service's texts: statuses, the settings row's label and the delete confirmation.
        {"iCloud sync unavailable in this build", "Sync unavailable in this build"},
        {"iCloud sync will retry", "Sync will retry"},
        {"Waiting for iCloud", "Waiting for the sync service"},
        {"Sign in to iCloud to sync connections", "Sign in to the sync service to sync connections"},
        {"iCloud", "Sync service"},
        {"This removes the saved connection from your synced Macs. Running downloads keep their connection "
         "instance.",
         "This removes the saved connection from this computer. Running downloads keep their connection "
         "instance."},
        {"Delete keeps the saved password in iCloud Keychain. Delete and Remove also erases it from every "
         "Mac "
         "on this iCloud account.",
         "Delete keeps the saved password in the keyring. Delete and Remove also erases it from every "
         "computer "
         "on this sync account."},
        // A replacement that begins a sentence begins with a capital letter.
        {"Mac", "Computer"},
        {"iCloud Keychain keeps it.\nFinder shows it! Mac? macOS",
         "The keyring keeps it.\nFile manager shows "
         "it! Computer? Linux"},
        // Whole words only.
        {"Macintosh MacBook iMac Macs2 Finders iClouds", "Macintosh MacBook iMac Macs2 Finders iClouds"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // The source text is added to a failure, since the rows have no names of their own.
        EXPECT_EQ(platformWording(std::string(c.text)), c.wording) << c.text;
    }
    EXPECT_EQ(platformWording(QStringLiteral("Saved on this Mac")), QStringLiteral("Saved on this computer"));
}

} // namespace
} // namespace quillmere
