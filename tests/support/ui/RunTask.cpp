/*
 * Lets work posted to the main thread run: each round of runPosted posts a marker and pumps the
 * event loop until that marker is reached.
 */
#include "RunTask.h"

#include <QTest>

namespace quillmere::testing {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return QTest::qWaitFor(condition, static_cast<int>(limit.count()));
}

void runPosted(int rounds) {
    for (int round = 0; round < rounds; ++round) {
        auto reached = std::make_shared<bool>(false);
        postToMain([reached] { *reached = true; });
        waitUntil([&] { return *reached; });
    }
}

} // namespace quillmere::testing
