#pragma once

namespace quillmere {

// The tabs of the settings window, in their order.
enum class SettingsTab { general, notifications, account, logging };

} // namespace quillmere
