#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>

// Every UI test runs on the main thread of one QApplication, without a display unless one is asked for.
int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
