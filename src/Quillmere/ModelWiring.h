#pragma once

#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/Shell/QuillmereApplicationDelegate.h"

#include <functional>

namespace quillmere {

// The application model's life as the shell drives it: its start, its shut-down followed by `flushDefaults`
// and the log (both on the pool, so the user defaults and the last log line are on disk when the process
// ends), wakes and network changes, and whether outstanding work keeps a windowless process alive.
// `flushDefaults` waits for the write-behind user defaults; empty: nothing to flush.
ModelLifecycle modelLifecycle(QuillmereModel& model, std::function<void()> flushDefaults);

} // namespace quillmere
