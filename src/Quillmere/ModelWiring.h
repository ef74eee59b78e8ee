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

// Has the shell look again whether a process without windows may quit whenever the model's outstanding work
// may have ended: at each publication of the transfers, and whenever a promised download stops being waited
// for (the refresh removes its waiter after publishing, so the last download and the last waiter can end in
// one refresh).
void quitWhenIdle(QuillmereModel& model, QuillmereApplicationDelegate& delegate);

} // namespace quillmere
