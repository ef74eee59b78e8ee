#pragma once

#include "QuillmereUI/Transfers/FinishedTransfersNotice.h"

#include <QCoro/QCoroTask>
#include <filesystem>
#include <string>
#include <vector>

namespace quillmere {

// Whether the desktop may show the application's notifications. The numbers are the ones the diagnostic
// summary prints ("authorization=2").
enum class NotificationAuthorization {
    notDetermined = 0,
    denied = 1,
    authorized = 2,
    provisional = 3,
    ephemeral = 4
};

// A named sound of the desktop's sound theme.
struct AlertSound {
    std::string name;

    // The freedesktop theme's sound for a finished task.
    static AlertSound defaultSound() { return AlertSound{"complete"}; }

    // Where the offered sounds are read from: the freedesktop theme's stereo sounds.
    static const std::filesystem::path& soundsDirectory();
    // The sounds offered to the user: the theme's sounds, read once per process.
    static const std::vector<AlertSound>& available();
    // The ".oga" files of `directory` by name, in the order a file list shows them; empty when the folder
    // cannot be listed.
    static std::vector<AlertSound> listed(const std::filesystem::path& directory);

    friend bool operator==(const AlertSound&, const AlertSound&) = default;
};

// How the application tells the user that downloads finished: one notification, one sound. Nothing here
// reports a failure to its caller; implementations log what goes wrong. Main thread.
class TransferAlerts {
public:
    virtual ~TransferAlerts() = default;

    // Posts the notice as one notification when notifications are allowed (asking first while undecided);
    // ends once the desktop has taken it or refused it.
    virtual QCoro::Task<> post(FinishedTransfersNotice notice) = 0;
    // Plays the sound at once, cutting off the one this object played last; a name the theme does not know
    // plays the theme's alert sound instead.
    virtual void play(const AlertSound& sound) = 0;
    virtual QCoro::Task<NotificationAuthorization> authorizationStatus() = 0;
    // Asks for permission to show notifications with sound, then answers the status as it is afterwards.
    virtual QCoro::Task<NotificationAuthorization> requestAuthorization() = 0;
};

} // namespace quillmere
