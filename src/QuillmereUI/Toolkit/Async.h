#pragma once

// The one way the application does asynchronous work. The main thread never blocks: a blocking engine call
// runs on the application's pool through onPool() and the coroutine that awaited it continues on the main
// thread. Everything here is used from the main thread unless it says otherwise.
//
//     QCoro::Task<> BrowserModel::load(std::string path) {   // values, not references, as parameters
//         QPointer self(this);
//         const auto session = session_;                     // what the pool call uses, as locals
//         const auto entries = co_await onPool([&] { return session->listDirectory(path); });
//         if (!self) co_return;                              // the owner went away while we waited
//         ...                                                // re-check what may have changed meanwhile
//     }
//
// Rules for coroutines:
// - A coroutine holds its owner by QPointer and ends quietly after a co_await that finds it gone.
// - A coroutine lambda takes what it needs as parameters, not captures: the captures live in the lambda
//   object, which is gone once the first co_await suspends. TaskHandle::start keeps its body alive, so
//   captures are safe there.
// - No lambda with captures and no Type{...} inside an expression that co_awaits: g++ 12 destroys such a
//   temporary twice. Name it in a statement of its own first (see onPool()).
// - Engine exceptions arrive unchanged: catch RemoteError, TransferQueueError ... by type.

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QThreadPool>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillmere {

// --- The main thread --------------------------------------------------------------------------------------

// Whether the caller runs on the thread of the application object (false when there is none).
bool isMainThread();

// Runs `work` on the main thread from its event loop, after what is queued there already. Any thread. Dropped
// without running when there is no application object.
void postToMain(std::function<void()> work);

// Runs, after the main event loop has ended, what is still left for the main thread: calls posted by the last
// destructors (the resumes of the coroutines they stopped) and those of pool calls still running, with what
// they post in turn, until nothing is left or `limit` has passed. A coroutine whose resume is never run stays
// suspended and is never freed, so the application calls this once the objects that own tasks are gone and
// before its application object goes. Main thread.
void runRemainingMainThreadWork(std::chrono::milliseconds limit);

// --- The pool ---------------------------------------------------------------------------------------------

// The application's own pool, sized for blocking calls that may take long (30 s connection attempts, keyring
// unlock prompts): the global pool has one thread per core, two on a small machine. Never destroyed, so work
// still running at exit finds it there.
QThreadPool& applicationThreadPool();

// Where onPool() runs its work: the application pool, unless a test installed its own executor.
class PoolExecutor {
public:
    virtual ~PoolExecutor() = default;
    // Runs `work` once, on any thread, at any later time. Called on the main thread.
    virtual void execute(std::function<void()> work) = 0;
};

// The test seam: while it lives, onPool() hands its work to `executor` (see
// tests/support/ui/HeldPoolExecutor.h, which holds calls until the test releases them, in any order). Main
// thread; scopes nest.
class ScopedPoolExecutor {
public:
    explicit ScopedPoolExecutor(std::shared_ptr<PoolExecutor> executor);
    ~ScopedPoolExecutor();
    ScopedPoolExecutor(const ScopedPoolExecutor&) = delete;
    ScopedPoolExecutor& operator=(const ScopedPoolExecutor&) = delete;

private:
    std::shared_ptr<PoolExecutor> previous_;
};

namespace detail {

PoolExecutor& currentPoolExecutor();

template <typename R>
using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// Runs one call on the pool and resumes the awaiting coroutine on the main thread with its value or its
// exception, rethrown as the very exception object (QtConcurrent would wrap foreign exceptions).
template <typename R>
class PoolAwaiter {
public:
    // A null executor means the one in effect when the call is made (currentPoolExecutor()).
    explicit PoolAwaiter(std::function<R()> work, PoolExecutor* executor = nullptr)
        : work_(std::move(work)), executor_(executor), outcome_(std::make_shared<Outcome>()) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> caller) {
        PoolExecutor& executor = executor_ != nullptr ? *executor_ : currentPoolExecutor();
        executor.execute([work = std::move(work_), outcome = outcome_, caller] {
            try {
                if constexpr (std::is_void_v<R>) {
                    work();
                } else {
                    outcome->value.emplace(work());
                }
            } catch (...) {
                outcome->error = std::current_exception();
            }
            postToMain([caller] { caller.resume(); });
        });
    }
    R await_resume() {
        if (outcome_->error) {
            std::rethrow_exception(outcome_->error);
        }
        if constexpr (!std::is_void_v<R>) {
            return std::move(*outcome_->value);
        }
    }

private:
    struct Outcome {
        std::optional<Stored<R>> value;
        std::exception_ptr error;
    };
    std::function<R()> work_;
    PoolExecutor* executor_;
    std::shared_ptr<Outcome> outcome_;
};

// Hands `fn` to `executor` (null: the one in effect) and resumes the caller with its outcome.
template <typename Fn>
QCoro::Task<std::invoke_result_t<Fn&>> runOn(PoolExecutor* executor, Fn fn) {
    static_assert(std::is_trivially_destructible_v<Fn>,
                  "onPool: capture by reference the coroutine's locals, not values (see onPool())");
    using R = std::invoke_result_t<Fn&>;
    std::function<R()> work = fn;
    PoolAwaiter<R> awaiter(std::move(work), executor);
    if constexpr (std::is_void_v<R>) {
        co_await awaiter;
    } else {
        co_return co_await awaiter;
    }
}

} // namespace detail

// Runs `fn` (a blocking engine call) on the application pool and continues on the main thread with its
// result; what it throws is rethrown here unchanged.
//
// g++ 12 destroys twice a temporary that is aggregate-initialised inside an expression holding co_await: a
// lambda with captures, or Type{...}. A capture of a shared_ptr or a string passed straight into onPool()
// would be released twice, so `fn` must capture nothing that needs destroying, which the compiler checks.
// Copy what the call needs into locals of the coroutine and capture those by reference: the coroutine waits
// for the call, so its locals outlive it, and the main thread does not touch them meanwhile.
//
//     const auto store = connections_;
//     const ConnectionsViewState state = co_await onPool([&] { return store->viewState(); });
//
// The same holds for any co_await: name an aggregate before the expression that awaits
// (`FinishedTransfersNotice notice{...}; co_await alerts->post(std::move(notice));`).
template <typename Fn>
QCoro::Task<std::invoke_result_t<Fn&>> onPool(Fn fn) {
    return detail::runOn(nullptr, fn);
}

// As onPool(), on an executor of the caller's own: a serial one keeps calls in the order they were made. The
// executor must be alive when the call is handed to it, which happens before the first suspension.
template <typename Fn>
QCoro::Task<std::invoke_result_t<Fn&>> onExecutor(PoolExecutor& executor, Fn fn) {
    return detail::runOn(&executor, fn);
}

// --- Continuations ----------------------------------------------------------------------------------------

// A value handed once to the one main-thread coroutine that awaits it: the suspended caller of a question,
// a waiter. The first resume wins and later ones do nothing. The awaiting coroutine continues from the event
// loop, never inside resume(), so whoever resumes finishes its own bookkeeping first. Share it with
// make_shared; the awaiting coroutine keeps its own shared_ptr while it awaits `co_await *continuation`.
template <typename T = void>
class Continuation {
public:
    using Value = detail::Stored<T>;

    void resume() requires std::is_void_v<T> { settle(std::monostate{}, nullptr); }
    template <typename U = T>
    requires(!std::is_void_v<U>) void resume(U value) { settle(std::move(value), nullptr); }
    void resumeThrowing(std::exception_ptr error) { settle(std::nullopt, std::move(error)); }

    bool isResumed() const { return resumed_; }

    auto operator co_await() {
        struct Awaiter {
            Continuation& continuation;
            bool await_ready() const noexcept { return continuation.resumed_; }
            void await_suspend(std::coroutine_handle<> caller) { continuation.waiting_ = caller; }
            T await_resume() {
                if (continuation.error_) {
                    std::rethrow_exception(continuation.error_);
                }
                if constexpr (!std::is_void_v<T>) {
                    return std::move(*continuation.value_);
                }
            }
        };
        return Awaiter{*this};
    }

private:
    void settle(std::optional<Value> value, std::exception_ptr error) {
        if (resumed_) {
            return;
        }
        resumed_ = true;
        value_ = std::move(value);
        error_ = std::move(error);
        if (auto caller = std::exchange(waiting_, {})) {
            postToMain([caller] { caller.resume(); });
        }
    }

    bool resumed_ = false;
    std::optional<Value> value_;
    std::exception_ptr error_;
    std::coroutine_handle<> waiting_;
};

// --- Tasks ------------------------------------------------------------------------------------------------

// A main-thread coroutine with its own stop source: the Parts' task handle. cancel() is their task
// cancellation; the body learns of it through its stop token (test it after each co_await; a
// std::stop_callback is their cancellation handler). Copies share one task; dropping every copy leaves the
// task running to its end.
class TaskHandle {
public:
    TaskHandle() = default;

    // Starts body(stopToken, args...), which returns QCoro::Task<>, at once: it runs until its first
    // suspension before start() returns. The body and the arguments are kept alive until the task ends, so a
    // lambda body may capture. A body must not throw: what escapes is reported on stderr and ends the task.
    template <typename Body, typename... Args>
    static TaskHandle start(Body body, Args... args) {
        auto state = std::make_shared<State>();
        state->task = run(std::move(body), state->stop.get_token(), std::move(args)...);
        return TaskHandle(std::move(state));
    }

    // Whether this handle holds a task at all.
    explicit operator bool() const { return state_ != nullptr; }
    void cancel() const;
    bool isCancelled() const;
    // True when there is no task or it has ended.
    bool isFinished() const;
    std::stop_token stopToken() const;
    // Ends when the task has ended; any number of coroutines may await it.
    QCoro::Task<> finished() const;

    friend bool operator==(const TaskHandle&, const TaskHandle&) = default;

private:
    struct State {
        std::stop_source stop;
        QCoro::Task<> task;
    };
    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

    static void reportEscapedException(const char* what);

    template <typename Body, typename... Args>
    static QCoro::Task<> run(Body body, std::stop_token stop, Args... args) {
        try {
            co_await std::invoke(body, stop, args...);
        } catch (const std::exception& error) {
            reportEscapedException(error.what());
        } catch (...) {
            reportEscapedException("an exception of unknown type");
        }
    }

    std::shared_ptr<State> state_;
};

// --- Sleeping ---------------------------------------------------------------------------------------------

// Waits on the continuous clock, which keeps counting while the computer sleeps, so a 60 s retry wait that
// spans a suspend ends on time. Injected so tests step time (tests/support/ui/FakeSleeper.h).
class Sleeper {
public:
    virtual ~Sleeper() = default;
    // Continues on the main thread once `duration` has passed (true), or soon after `stop` is requested
    // (false; at once when it already was). Throws std::system_error when no timer can be made.
    virtual QCoro::Task<bool> sleep(std::chrono::nanoseconds duration, std::stop_token stop) = 0;

    // A CLOCK_BOOTTIME timerfd watched by a QSocketNotifier.
    static std::shared_ptr<Sleeper> system();
};

// --- Engine threads waiting for the main thread ------------------------------------------------------------

// What an engine thread holds to reach a main-thread object that may go away first: the object keeps the only
// shared_ptr and hands out weak_ptrs. The pointer is read on the main thread only, where it turns null when
// the object is destroyed; an engine thread never touches it.
template <typename T>
class MainAnchor {
public:
    explicit MainAnchor(T* object) : object_(object) {}
    T* object() const { return object_.data(); }

private:
    QPointer<T> object_;
};

namespace detail {

// The answer an engine thread waits for; whichever comes first of an answer, "gone" and the waiter's stop
// counts.
template <typename R>
class MainAnswer {
public:
    void give(std::optional<R> answer) {
        {
            std::lock_guard lock(mutex_);
            if (given_) {
                return;
            }
            given_ = true;
            answer_ = std::move(answer);
        }
        changed_.notify_all();
    }
    std::optional<R> wait(const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait(lock, stop, [&] { return given_; })) {
            return std::nullopt;
        }
        return answer_;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool given_ = false;
    std::optional<R> answer_;
};

// Answers "gone" when the posted call is dropped unrun (the application object went away).
template <typename R>
struct UnansweredGuard {
    explicit UnansweredGuard(std::shared_ptr<MainAnswer<R>> answer) : answer(std::move(answer)) {}
    ~UnansweredGuard() { answer->give(std::nullopt); }
    UnansweredGuard(const UnansweredGuard&) = delete;
    UnansweredGuard& operator=(const UnansweredGuard&) = delete;

    const std::shared_ptr<MainAnswer<R>> answer;
};

template <typename R, typename T, typename Body, typename... Args>
QCoro::Task<> answerOnMain(std::shared_ptr<UnansweredGuard<R>> guard, T* owner, std::stop_token stop,
                           Body body, Args... args) {
    // The owner's end answers "gone" while the body waits; the watcher ends that connection with the frame.
    QObject watcher;
    QObject::connect(owner, &QObject::destroyed, &watcher,
                     [answer = guard->answer] { answer->give(std::nullopt); });
    R value = co_await std::invoke(body, *owner, stop, args...);
    guard->answer->give(std::move(value));
}

} // namespace detail

// Blocks the calling engine thread until body(owner, stop, args...), a coroutine returning QCoro::Task<R>
// started on the main thread, has its answer. Empty at once when `stop` is requested (the body's own token is
// stopped then too, so it can withdraw), when the owner is gone before the body starts or while it waits,
// when there is no application object, and when called on the main thread (it would wait for itself).
template <typename R, typename T, typename Body, typename... Args>
std::optional<R> waitForMain(std::stop_token stop, std::weak_ptr<MainAnchor<T>> anchor, Body body,
                             Args... args) {
    if (stop.stop_requested() || isMainThread() || anchor.expired()) {
        return std::nullopt;
    }
    auto answer = std::make_shared<detail::MainAnswer<R>>();
    std::stop_source bodyStop;
    std::stop_callback forward(stop, [bodyStop]() mutable { bodyStop.request_stop(); });
    auto guard = std::make_shared<detail::UnansweredGuard<R>>(answer);
    postToMain([guard = std::move(guard), anchor = std::move(anchor), token = bodyStop.get_token(),
                body = std::move(body), ... args = std::move(args)]() mutable {
        const auto held = anchor.lock();
        T* owner = held ? held->object() : nullptr;
        if (owner == nullptr) {
            return; // the guard answers "gone"
        }
        detail::answerOnMain<R>(guard, owner, token, std::move(body), std::move(args)...);
    });
    std::optional<R> result = answer->wait(stop);
    if (!result) {
        // The forwarding callback may not have run before wait() saw the stop; the body must see it anyway.
        bodyStop.request_stop();
    }
    return result;
}

} // namespace quillmere
