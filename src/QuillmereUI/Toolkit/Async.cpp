#include "QuillmereUI/Toolkit/Async.h"

#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/FileDescriptor.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSocketNotifier>
#include <QThread>
#include <QtGlobal>
#include <cerrno>
#include <sys/timerfd.h>

namespace quillmere {

namespace {

// Connection attempts (30 s each) and keyring prompts block a thread for their whole length; several
// windows may wait on them at once while downloads and refreshes still need threads.
constexpr int poolThreads = 32;
constexpr int poolThreadExpiry = 60'000; // ms
// How often runRemainingMainThreadWork() looks again while only pool calls are left.
constexpr unsigned long remainingWorkPoll = 2; // ms

class ApplicationPoolExecutor final : public PoolExecutor {
public:
    void execute(std::function<void()> work) override { applicationThreadPool().start(std::move(work)); }
};

std::shared_ptr<PoolExecutor>& installedExecutor() {
    static std::shared_ptr<PoolExecutor> executor = std::make_shared<ApplicationPoolExecutor>();
    return executor;
}

} // namespace

bool isMainThread() {
    const QCoreApplication* application = QCoreApplication::instance();
    return application != nullptr && QThread::currentThread() == application->thread();
}

void postToMain(std::function<void()> work) {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) {
        return;
    }
    QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
}

void runRemainingMainThreadWork(std::chrono::milliseconds limit) {
    QAbstractEventDispatcher* const dispatcher = QAbstractEventDispatcher::instance();
    if (dispatcher == nullptr || !isMainThread()) {
        return;
    }
    const QDeadlineTimer deadline(limit);
    for (;;) {
        // Read before the round: a pool call that ended before this reading has posted its resume already,
        // so a round that then finds nothing to do leaves nothing behind.
        const bool poolIdle = applicationThreadPool().activeThreadCount() == 0;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const bool worked = dispatcher->processEvents(QEventLoop::AllEvents);
        if ((!worked && poolIdle) || deadline.hasExpired()) {
            return;
        }
        if (!worked) {
            QThread::msleep(remainingWorkPoll);
        }
    }
}

QThreadPool& applicationThreadPool() {
    // Deliberately never destroyed: a blocking call still running at exit must not find its pool gone, and
    // destroying it would wait for that call.
    static QThreadPool* const pool = [] {
        auto made = std::make_unique<QThreadPool>();
        made->setMaxThreadCount(poolThreads);
        made->setExpiryTimeout(poolThreadExpiry);
        made->setObjectName(QStringLiteral("com.orvik.Quillmere.pool"));
        return made.release();
    }();
    return *pool;
}

ScopedPoolExecutor::ScopedPoolExecutor(std::shared_ptr<PoolExecutor> executor)
    : previous_(std::exchange(installedExecutor(), std::move(executor))) {}

ScopedPoolExecutor::~ScopedPoolExecutor() {
    installedExecutor() = std::move(previous_);
}

PoolExecutor& detail::currentPoolExecutor() {
    return *installedExecutor();
}

void TaskHandle::cancel() const {
    if (state_) {
        state_->stop.request_stop();
    }
}

bool TaskHandle::isCancelled() const {
    return state_ && state_->stop.stop_requested();
}

bool TaskHandle::isFinished() const {
    return !state_ || state_->task.isReady();
}

std::stop_token TaskHandle::stopToken() const {
    return state_ ? state_->stop.get_token() : std::stop_token();
}

QCoro::Task<> TaskHandle::finished() const {
    const std::shared_ptr<State> state = state_;
    if (state) {
        co_await state->task;
    }
}

void TaskHandle::reportEscapedException(const char* what) {
    qCritical("A main-thread task ended with an uncaught exception: %s", what);
}

namespace {

class TimerSleeper final : public Sleeper {
public:
    QCoro::Task<bool> sleep(std::chrono::nanoseconds duration, std::stop_token stop) override {
        if (stop.stop_requested()) {
            co_return false;
        }
        FileDescriptor timer(::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC));
        if (!timer) {
            throwSystemError(errno, "timerfd_create");
        }
        // A zero it_value would disarm the timer: the shortest wait is one nanosecond.
        const auto wait = std::max(duration, std::chrono::nanoseconds(1));
        itimerspec when{};
        when.it_value.tv_sec = static_cast<time_t>(wait.count() / 1'000'000'000);
        when.it_value.tv_nsec = static_cast<long>(wait.count() % 1'000'000'000);
        if (::timerfd_settime(timer.get(), 0, &when, nullptr) != 0) {
            throwSystemError(errno, "timerfd_settime");
        }
        auto woken = std::make_shared<Continuation<bool>>();
        QSocketNotifier notifier(timer.get(), QSocketNotifier::Read);
        // An expired timer stays readable until the frame closes it: one wake is enough.
        QObject::connect(&notifier, &QSocketNotifier::activated, &notifier, [woken, watcher = &notifier] {
            watcher->setEnabled(false);
            woken->resume(true);
        });
        // A stop on the main thread (a task cancelled there) settles the wait at once; from another thread it
        // reaches the main thread first. Either way the sleep continues from the event loop.
        std::stop_callback onStop(stop, [woken] {
            if (isMainThread()) {
                woken->resume(false);
            } else {
                postToMain([woken] { woken->resume(false); });
            }
        });
        co_return co_await *woken;
    }
};

} // namespace

std::shared_ptr<Sleeper> Sleeper::system() {
    return std::make_shared<TimerSleeper>();
}

} // namespace quillmere
