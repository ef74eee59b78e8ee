#pragma once

#include <QIcon>

namespace quillmere {

// The application's icon: the theme's "quillmere" (installed with the desktop file), else the one built in.
QIcon applicationIcon();

} // namespace quillmere
