#pragma once

#include "QuillmereCore/DiagnosticError.h"
#include "QuillmereCore/UUID.h"
#include "QuillmereTransfers/Job/URL.h"
#include "QuillmereUI/Toolkit/Async.h"

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <variant>

namespace quillmere {

// The user (or the application quitting) ended what was waited for: a promised download that was paused,
// removed or cancelled. Not a CancellationError: that one means "the caller stopped waiting" and is never
// shown, while this one is the answer a drop target gets.
class UserCancelledError : public std::exception, public DiagnosticError {
public:
    const char* what() const noexcept override { return "The operation was cancelled."; }
    std::string diagnosticText() const override { return "UserCancelledError"; }

    friend bool operator==(const UserCancelledError&, const UserCancelledError&) { return true; }
};

// Why a promised download did not arrive under the promised name.
class PromiseError : public std::exception, public DiagnosticError {
public:
    enum class Case { renamed, stopped };

    // Published under another name (`name`): another file took the promised one meanwhile.
    static PromiseError renamed(std::string name) { return PromiseError(Case::renamed, std::move(name)); }
    // Stopped needing attention; `name` is the name it was to have.
    static PromiseError stopped(std::string name) { return PromiseError(Case::stopped, std::move(name)); }

    Case errorCase() const { return case_; }
    const std::string& name() const { return name_; }
    const char* what() const noexcept override { return message_.c_str(); }
    // "PromiseError.renamed" or "PromiseError.stopped": never the file name.
    std::string diagnosticText() const override;

    friend bool operator==(const PromiseError& a, const PromiseError& b) {
        return a.case_ == b.case_ && a.name_ == b.name_;
    }

private:
    PromiseError(Case errorCase, std::string name);

    Case case_;
    std::string name_;
    std::string message_;
};

// How a promised download ended: the file it was published as, or why it did not arrive.
using PromiseOutcome = std::variant<URL, UserCancelledError, PromiseError>;

// A caller waiting for a promised download: `continuation` is resumed once, on the main thread, with the
// published file's URL or by throwing the outcome's error. `since` is when it was registered, on the
// continuous clock: a snapshot gathered before then may not hold the job yet.
struct PromiseWaiter {
    UUID jobID;
    std::shared_ptr<Continuation<URL>> continuation;
    std::chrono::nanoseconds since{};
};

// Resumes `continuation` with the outcome: the URL, or the error thrown.
void resumeWith(Continuation<URL>& continuation, const PromiseOutcome& outcome);

} // namespace quillmere
