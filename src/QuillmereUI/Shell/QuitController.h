#pragma once

#include "QuillmereLogging/AppLogger.h"
#include "QuillmereUI/Toolkit/Async.h"

#include <QObject>
#include <chrono>
#include <functional>
#include <memory>

namespace quillmere {

// The one way the application quits, whatever asks (File ▸ Quit, the tray, the session's end, SIGTERM or
// SIGINT): the first request starts the orderly shut-down and a time limit; the process ends once, as soon as
// the shut-down returns or when the limit passes, whichever comes first. Later requests add nothing. A
// shut-down still running at the limit is not cancelled: the process ends around it. Main thread.
class QuitController final : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds timeLimit{4};

    // The orderly stop: the application model's shut-down, then the user defaults written out. Never throws;
    // what escapes is logged and counts as finished.
    using Shutdown = std::function<QCoro::Task<>()>;

    // How the process ends: the test seam.
    struct Exit {
        // The shut-down returned in time: leave the event loop; the windows close after it.
        std::function<void()> finished;
        // The limit passed first: end without destructors (see exitWithoutDestructors).
        std::function<void()> forced;
    };

    QuitController(Shutdown shutdown, std::shared_ptr<Sleeper> sleeper, Exit exit, QObject* parent = nullptr,
                   AppLogger logger = AppLogger("app"));
    ~QuitController() override;

    void requestQuit();

    // A request has started the shut-down.
    bool isQuitting() const { return requested_; }
    // The process has been told to end.
    bool hasEnded() const { return ended_; }

Q_SIGNALS:
    // The first request, before the shut-down starts.
    void quitStarted();

private:
    enum class Ending { finished, forced };
    void end(Ending ending);

    const Shutdown shutdown_;
    const std::shared_ptr<Sleeper> sleeper_;
    const Exit exit_;
    const AppLogger logger_;
    TaskHandle shutdownTask_;
    TaskHandle limitTask_;
    bool requested_ = false;
    bool ended_ = false;
};

// Ends the process with status 0 at once, without running destructors (a transfer coordinator that is still
// stopping would make them wait for its workers): runs `flush` (the log file, the user defaults) on a thread
// of its own, waits for it at most `wait`, then calls _exit. Any thread.
[[noreturn]] void exitWithoutDestructors(std::function<void()> flush,
                                         std::chrono::milliseconds wait = std::chrono::milliseconds(500));

} // namespace quillmere
