/*
 * Runs the shut-down once and races it against a time limit; whichever finishes first picks the
 * exit. requestQuit() starts both tasks, and both report to end(), where ended_ lets only the
 * first through. exitWithoutDestructors() stands apart: it ends the process at once after a flush
 * of bounded length.
 */
#include "QuillmereUI/Shell/QuitController.h"

#include "QuillmereCore/DiagnosticError.h"

#include <QPointer>
#include <future>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace quillmere {

QuitController::QuitController(Shutdown shutdown, std::shared_ptr<Sleeper> sleeper, Exit exit,
                               QObject* parent, AppLogger logger)
    : QObject(parent), shutdown_(std::move(shutdown)), sleeper_(std::move(sleeper)), exit_(std::move(exit)),
      logger_(std::move(logger)) {}

QuitController::~QuitController() {
    shutdownTask_.cancel();
    limitTask_.cancel();
}

void QuitController::requestQuit() {
    if (requested_) {
        return;
    }
    // Set before the signal, so a slot that asks to quit again returns at once.
    requested_ = true;
    logger_.info("Quit requested");
    Q_EMIT quitStarted();

    // The tasks may resume after this object is gone, so they hold a guarded pointer and their own
    // copies of what they use.
    QPointer self(this);
    shutdownTask_ =
        TaskHandle::start([self, shutdown = shutdown_, logger = logger_](std::stop_token) -> QCoro::Task<> {
            try {
                // A shut-down that throws is logged and still counts as finished, so an error does
                // not keep the process alive.
                co_await shutdown();
            } catch (const std::exception& error) {
                logger.error("Shutdown failed", error);
            }
            if (self) {
                self->end(Ending::finished);
            }
        });
    if (ended_) {
        return; // the shut-down returned without waiting
    }
    limitTask_ = TaskHandle::start(
        [self, sleeper = sleeper_, logger = logger_](std::stop_token stop) -> QCoro::Task<> {
            bool slept = false;
            try {
                slept = co_await sleeper->sleep(timeLimit, stop);
            } catch (const std::system_error& error) {
                logger.error("Shutdown time limit unavailable", error);
            }
            // A sleep that did not run its full time must not force the end.
            if (slept && self) {
                self->end(Ending::forced);
            }
        });
}

void QuitController::end(Ending ending) {
    if (ended_) {
        return;
    }
    ended_ = true;
    limitTask_.cancel();
    limitTask_ = TaskHandle();
    if (ending == Ending::finished) {
        exit_.finished();
    } else {
        logger_.warning("Shutdown did not finish within " + std::to_string(timeLimit.count()) +
                        " s; ending the process");
        exit_.forced();
    }
}

void exitWithoutDestructors(std::function<void()> flush, std::chrono::milliseconds wait) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> flushed = done->get_future();
    // The thread is detached because joining it would wait without limit for a flush that hangs.
    // An empty flush throws when called and is caught like any other failure.
    std::thread([flush = std::move(flush), done] {
        try {
            flush();
        } catch (...) {
            // Nothing is left to report it to: the process ends either way.
        }
        done->set_value();
    }).detach();
    // Returns as soon as the flush is done, or after `wait` at the latest.
    flushed.wait_for(wait);
    ::_exit(0);
}

} // namespace quillmere
