#include "FTPSCommandPeer.h"
#include "QuillmereFTPS/FTPSConnection.h"
#include "QuillmereFTPS/FTPSServerCapabilities.h"
#include "QuillmereFTPS/FTPSSession.h"
#include "support/LogRecorder.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace std::chrono_literals;

// Where a server has no machine listings, a file's exact date comes from MDTM, asked with SIZE. A reply that
// gives no date the client can read (the old "19" followed by the years since 1900, fewer digits, a date that
// does not exist, words) costs the date alone: the file opens by its size, as on a server that refuses MDTM,
// and the server is not asked again. Only a reply that the file has no date (550) is asked again next time.
TEST(FTPSSessionModificationTimes, AnMDTMReplyThatIsNoDateCountsAsARefusal) {
    struct Case {
        const char* description;
        std::string reply;
        bool dated;
        bool remembered;
    };
    const Case cases[] = {
        {"14 digits", "213 20240102030405", true, false},
        {"14 digits and a comment", "213 20240102030405 UTC", true, false},
        {"the year as 19 and the years since 1900", "213 191240102030405", false, true},
        {"fewer digits", "213 2024010203", false, true},
        {"a day that does not exist", "213 20240230030405", false, true},
        {"words", "213 Tue Jan  2 03:04:05 2024", false, true},
        {"nothing", "213 ", false, true},
        {"refused", "502 Command not implemented", false, true},
        {"no date for this file", "550 Could not get file modification time", false, false},
    };
    const Date served = Date::fromUnixSeconds(1704164645); // 2024-01-02 03:04:05 UTC
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        testing::FTPSCommandPeer peer([&](std::string_view command) -> std::optional<std::string> {
            if (command.starts_with("MDTM ")) {
                return c.reply;
            }
            return std::nullopt;
        });
        auto profile = ConnectionProfile::make(UUID::random(), "Peer", "127.0.0.1", peer.port(), "alice",
                                               ConnectionProtocol::ftpsExplicit,
                                               AuthenticationMethod::password, UUID::random(), "/", 2);
        profile.approveCertificate(peer.certificateDER());
        FTPSServerCapabilities capabilities;
        const auto log = testing::LogRecorder::make();
        FTPSConnection::Options options;
        options.capabilities = &capabilities;
        options.timeout = 10s;
        options.logger = log->logger("ftps");
        const auto session =
            FTPSConnection::connect(profile, ConnectionCredential::password("secret"), options);
        const std::string tag = session->configuration().sessionTag();

        const RemoteFileVersion expected{18, c.dated ? std::optional(served) : std::nullopt};
        for (int open = 0; open < 2; ++open) {
            const auto file = session->openFile("/file.txt");
            EXPECT_EQ(file->attributes(), expected) << "open " << open;
            file->close();
        }
        const RemoteEntry entry = session->attributes("/file.txt");
        EXPECT_EQ(entry.byteCount, 18u);
        EXPECT_EQ(entry.modificationDate, expected.modificationDate);
        EXPECT_FALSE(entry.dateIsApproximate);
        session->close();

        EXPECT_EQ(capabilities.isRefused("MDTM", profile), c.remembered);
        const auto commands = peer.commands();
        const auto asked = std::count_if(commands.begin(), commands.end(), [](const std::string& command) {
            return command.starts_with("MDTM ");
        });
        EXPECT_EQ(asked, c.remembered ? 1 : 3)
            << "once at each open and for the attributes, until remembered";
        const auto notes = log->messages(LogLevel::notice, tag + " MLST and MDTM unavailable");
        EXPECT_EQ(notes.size(), c.remembered ? 1u : 0u);
        if (c.remembered && !notes.empty()) {
            EXPECT_EQ(notes.front(),
                      tag + " MLST and MDTM unavailable; a changed file on this server is noticed "
                            "only when its size changes");
        }
    }
}

} // namespace
} // namespace quillmere
