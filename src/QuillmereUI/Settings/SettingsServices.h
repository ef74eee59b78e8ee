#pragma once

#include "QuillmereUI/Settings/DiagnosticsSubmitter.h"
#include "QuillmereUI/Settings/UpdateControls.h"
#include "QuillmereUI/Transfers/TransferAlerts.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <vector>

class QWidget;

namespace quillmere {

class QuillmereModel;

// What the settings window is given besides the application model. The application leaves the seams empty
// and withDefaults() fills them; tests put fakes there.
struct SettingsServices {
    // Software updates; null hides their section (this build ships no updater).
    UpdateControls* updates = nullptr;
    // Who sends logs to support and the Account tab's pane: the application model's account model and its
    // pane when empty. Without either, the window has no Account tab and the Logging tab cannot send.
    DiagnosticsSubmitter* account = nullptr;
    std::function<QWidget*(QWidget* parent)> accountPane;

    // The application model's manual synchronisation of the saved connections, then its refresh.
    std::function<QCoro::Task<>()> syncNow;
    // Re-reads whether the desktop lets the application notify.
    std::function<QCoro::Task<>()> refreshNotificationStatus;

    // Seams
    // Shows a file or folder selected in the file manager.
    std::function<void(const std::filesystem::path&)> reveal;
    // The desktop's alert sounds, in the order shown.
    std::function<std::vector<AlertSound>()> availableSounds;
    // Starts a program without waiting for it; false when it could not start.
    std::function<bool(const QString& program, const QStringList& arguments)> startProgram;

    // The services with every empty seam filled with the real one, the account's from `model`.
    SettingsServices withDefaults(QuillmereModel& model) const;
};

} // namespace quillmere
