/*
 * Words the failures of a promised download and passes an outcome on to the coroutine waiting for
 * it. A PromiseError builds its message once, at construction, so that what() can return a pointer
 * into the error itself without allocating.
 */
#include "QuillmereUI/AppModel/PromiseWaiter.h"

#include "QuillmereUI/Toolkit/VisibleServerText.h"

namespace quillmere {

namespace {

std::string messageFor(PromiseError::Case errorCase, const std::string& fileName) {
    // The message is shown in the error alert.
    const std::string name = visibleServerText(fileName).toStdString();
    switch (errorCase) {
    case PromiseError::Case::renamed:
        return "The download finished as \u2018" + name +
               "\u2019 because another file took the requested name while it was downloading. It is in the "
               "folder you dropped it into.";
    case PromiseError::Case::stopped:
        return "\u2018" + name +
               "\u2019 stopped before it finished and needs attention in Quillmere. The download is still "
               "queued there and did not arrive here.";
    }
    // Both named cases return above; this covers a value outside them.
    return {};
}

} // namespace

// Members are initialised in declaration order, so case_ and name_ are ready when message_ is
// built. It has to read name_, because the parameter `name` has been moved from by then.
PromiseError::PromiseError(Case errorCase, std::string name)
    : case_(errorCase), name_(std::move(name)), message_(messageFor(case_, name_)) {}

std::string PromiseError::diagnosticText() const {
    return case_ == Case::renamed ? "PromiseError.renamed" : "PromiseError.stopped";
}

void resumeWith(Continuation<URL>& continuation, const PromiseOutcome& outcome) {
    // The visitor is instantiated for each alternative, so the exception keeps its concrete type
    // and the waiter can catch UserCancelledError or PromiseError by name.
    std::visit(
        [&](const auto& value) {
            using Value = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Value, URL>) {
                continuation.resume(value);
            } else {
                continuation.resumeThrowing(std::make_exception_ptr(value));
            }
        },
        outcome);
}

} // namespace quillmere
