#pragma once

#include "QuillmereUI/Toolkit/Async.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace quillmere::testing {

inline constexpr std::chrono::milliseconds taskTimeLimit{10'000};

namespace detail {

template <typename T>
struct TaskOutcome {
    std::optional<quillmere::detail::Stored<T>> value;
    std::exception_ptr error;
    bool done = false;
    QEventLoop* loop = nullptr;
};

// Takes the task (it runs on by itself) and records how it ends; shares nothing with the caller's stack, so
// a task that outlives its time limit ends harmlessly later.
template <typename T>
QCoro::Task<> watch(QCoro::Task<T> task, std::shared_ptr<TaskOutcome<T>> outcome) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
        } else {
            outcome->value.emplace(co_await task);
        }
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
    if (outcome->loop != nullptr) {
        outcome->loop->quit();
    }
}

} // namespace detail

// Runs the main thread's event loop until `task` ends and returns its value, rethrowing what it threw. Throws
// std::runtime_error (failing the test) when it has not ended within `limit`.
template <typename T>
T runToEnd(QCoro::Task<T> task, std::chrono::milliseconds limit = taskTimeLimit) {
    auto outcome = std::make_shared<detail::TaskOutcome<T>>();
    detail::watch(std::move(task), outcome);
    if (!outcome->done) {
        QEventLoop loop;
        QTimer::singleShot(limit, &loop, &QEventLoop::quit);
        outcome->loop = &loop;
        loop.exec();
        outcome->loop = nullptr;
    }
    if (!outcome->done) {
        throw std::runtime_error("the task did not end within " + std::to_string(limit.count()) + " ms");
    }
    if (outcome->error) {
        std::rethrow_exception(outcome->error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*outcome->value);
    }
}

// Runs the event loop until `condition` holds; false when it still does not after `limit`.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = taskTimeLimit);

// Runs everything posted to the main thread before the call (postToMain, queued resumes), and what that
// posts in turn up to `rounds` times.
void runPosted(int rounds = 3);

} // namespace quillmere::testing
