#include "QuillmereUI/Toolkit/Async.h"
#include "QuillmereUI/Toolkit/FocusRingStyle.h"
#include "QuillmereUI/Toolkit/SheetFocus.h"
#include "RunTask.h"

#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>

// Every UI test runs on the main thread of one QApplication, without a display unless one is asked for.
int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    // The application's own style and keyboard handling, as the application sets them, so that widgets look
    // and answer as users see them.
    quillmere::keepFocusVisible(application);
    quillmere::keepSheetsFocused(application);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // As the application does: what the tests' last destructors stopped ends before the application object
    // goes, so that a coroutine left suspended shows as a leak of its own.
    quillmere::runRemainingMainThreadWork(quillmere::testing::taskTimeLimit);
    return status;
}
