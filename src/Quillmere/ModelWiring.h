#pragma once

#include "QuillmereCore/UserDefaults.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/Shell/QuillmereApplicationDelegate.h"

#include <memory>

namespace quillmere {

// The application model's life as the shell drives it: start, the orderly stop (the user defaults written
// out last), wakes, and whether downloads keep a windowless process alive.
ModelLifecycle modelLifecycle(QuillmereModel& model, std::shared_ptr<FileUserDefaults> defaults);

} // namespace quillmere
