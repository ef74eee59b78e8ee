#pragma once

class QApplication;

namespace quillmere {

// Every sheet and alert (a dialog window) takes the keyboard when it is shown, whatever showed it: a click,
// a key, or a reply that came later, which a window manager may not let take the keyboard on its own. When
// it goes, the keyboard goes back to the widget that had it before it came, when that can still take it,
// else to that widget's window. Main thread; for the life of the application.
void keepSheetsFocused(QApplication& application);

} // namespace quillmere
