/*
 * Exercises the sound half of the alerts with a player that writes every attempt down as text. A
 * test asks the alerts to play, waits until the player holds the expected number of entries, then
 * compares the whole sequence and the logged messages. The wait matters because the entries may
 * arrive after play() has returned. The last test needs no player: it lists the sounds in a
 * temporary folder.
 */
#include "QuillmereUI/Transfers/UserNotificationAlerts.h"
#include "support/LogRecorder.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/RunTask.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace quillmere {
namespace {

using testing::LogRecorder;
using testing::TemporaryDirectory;
using testing::waitUntil;

// A sound theme that knows a few names and keeps at most one sound sounding, as libcanberra does with one
// identifier.
class FakeSoundPlayer final : public SoundPlayer {
public:
    explicit FakeSoundPlayer(std::set<std::string> known) : known_(std::move(known)) {}

    // Leaves no entry in calls_, so its effect shows only in how the next start is worded.
    void cancel() override {
        std::lock_guard lock(mutex_);
        sounding_.clear();
    }
    // The server state is checked before the theme, so even a known name fails while the server is
    // down. A failed or unknown sound leaves sounding_ as it was.
    Result play(const std::string& name) override {
        std::lock_guard lock(mutex_);
        if (serverDown_) {
            calls_.push_back("failed " + name);
            throw SoundPlayerError("ca_context_play: Not available");
        }
        if (!known_.contains(name)) {
            calls_.push_back("not found " + name);
            return Result::notFound;
        }
        // Starting "complete" while "message" still sounds records "over message: start complete";
        // after a cancel() it is just "start complete". That wording shows whether the caller cut
        // the last sound off first.
        calls_.push_back((sounding_.empty() ? "start " : "over " + sounding_ + ": start ") + name);
        sounding_ = name;
        return Result::started;
    }
    void bell() override {
        std::lock_guard lock(mutex_);
        calls_.push_back("bell");
    }

    // Returns a copy made under the lock, so a test can poll and compare it while more calls are
    // being recorded.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void setServerDown(bool down) {
        std::lock_guard lock(mutex_);
        serverDown_ = down;
    }

private:
    const std::set<std::string> known_;
    mutable std::mutex mutex_;
    bool serverDown_ = false;
    // The sound started last and not cancelled since; empty when there is none.
    std::string sounding_;
    std::vector<std::string> calls_;
};

// Alerts that play through `player` and log into `log`; with no bus at all, since sounds do not need one.
std::unique_ptr<UserNotificationAlerts> alertsPlaying(std::shared_ptr<SoundPlayer> player, LogRecorder& log) {
    return std::make_unique<UserNotificationAlerts>(
        UserNotificationAlerts::Services{QDBusConnection(QStringLiteral("no such bus")),
                                         std::move(player),
                                         nullptr,
                                         {},
                                         log.logger("alerts")});
}

TEST(TransferAlertsSound, EachSoundCutsOffTheLastAndAnUnknownNameRingsTheBell) {
    const auto log = LogRecorder::make();
    const auto player =
        std::make_shared<FakeSoundPlayer>(std::set<std::string>{"complete", "bell", "message"});
    const auto alerts = alertsPlaying(player, *log);

    alerts->play(AlertSound{"message"});
    // "Glass" is not in the theme, yet the entry expected for it is "start complete", so the name
    // is translated before it reaches the player. "Sosumi" arrives unchanged and is not found.
    alerts->play(AlertSound{"Glass"});
    alerts->play(AlertSound{"Sosumi"});
    alerts->play(AlertSound::defaultSound());
    // Four sounds make five entries, because the unknown name adds both "not found Sosumi" and
    // "bell".
    ASSERT_TRUE(waitUntil([&] { return player->calls().size() == 5; }));
    EXPECT_EQ(player->calls(), (std::vector<std::string>{"start message", "start complete",
                                                         "not found Sosumi", "bell", "start complete"}));
    EXPECT_EQ(log->messages(LogLevel::notice),
              std::vector<std::string>{"Alert sound not found name=Sosumi; playing the system alert"});
}

TEST(TransferAlertsSound, AFailingSoundServerIsLoggedOnceWhileItFailsAndRingsTheBell) {
    const auto log = LogRecorder::make();
    const auto player = std::make_shared<FakeSoundPlayer>(std::set<std::string>{"complete"});
    const auto alerts = alertsPlaying(player, *log);
    // The argument is the running total of entries, not the number added. A failed play adds two
    // and a good one adds one, which gives 2, 4, 5 and 7 below.
    const auto playAndWait = [&](std::size_t calls) {
        alerts->play(AlertSound::defaultSound());
        ASSERT_TRUE(waitUntil([&] { return player->calls().size() == calls; }));
    };

    player->setServerDown(true);
    playAndWait(2);
    playAndWait(4);
    // A sound that plays ends the run of failures, so the next failure is logged again: three
    // failed plays, two error messages.
    player->setServerDown(false);
    playAndWait(5);
    player->setServerDown(true);
    playAndWait(7);
    EXPECT_EQ(player->calls(), (std::vector<std::string>{"failed complete", "bell", "failed complete", "bell",
                                                         "start complete", "failed complete", "bell"}));
    const std::string failure =
        "Alert sound failed name=complete; playing the system alert; SoundPlayerError ca_context_play: Not "
        "available";
    EXPECT_EQ(log->messages(LogLevel::error), (std::vector<std::string>{failure, failure}))
        << "once for each time the server goes down";
}

TEST(TransferAlertsSound, OffersTheThemesSoundsInFileListOrder) {
    TemporaryDirectory folder("quillmere-sounds-");
    // Only names ending in lower-case ".oga" are expected back. The two numbered files tell number
    // order from plain text order, which would put "Sound 10" before "Sound 9".
    for (const char* name :
         {"complete.oga", "bell.oga", "Readme.txt", "Funk.OGA", "Sound 10.oga", "Sound 9.oga", "alarm.ogg"}) {
        std::ofstream(folder.path() / name) << "x";
    }
    std::vector<std::string> names;
    for (const AlertSound& sound : AlertSound::listed(folder.path())) {
        names.push_back(sound.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"bell", "complete", "Sound 9", "Sound 10"}));
    // A folder that does not exist gives an empty list, not an exception.
    EXPECT_TRUE(AlertSound::listed(folder.path() / "missing").empty());
}

} // namespace
} // namespace quillmere
