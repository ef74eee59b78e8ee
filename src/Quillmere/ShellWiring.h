#pragma once

#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/Settings/SettingsServices.h"
#include "QuillmereUI/Shell/WindowManager.h"

#include <QString>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// What the settings window takes from the application and its model: Sync Now and the notification
// permission from the model, the file manager's reveal and the desktop's alert sounds. The seams it does not
// fill keep the window's own defaults.
SettingsServices settingsServices(QuillmereModel& model);

// Registers the windows the shell opens over the application model: Settings.
void registerModelWindows(WindowManager& windows, QuillmereModel& model);

// The callback address this process was started with (the desktop opening a sign-in return while no
// process ran), for the sign-in router once the application is up; none for a plain start.
std::optional<QString> startupURL(const std::vector<std::string>& arguments);

} // namespace quillmere
