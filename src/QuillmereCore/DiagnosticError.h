#pragma once

#include <chrono>
#include <exception>
#include <string>

namespace quillmere {

// An error that can describe itself for a log line: type, case and the few values that help a support
// reader, never a secret and never the user message.
class DiagnosticError {
public:
    virtual ~DiagnosticError() = default;
    virtual std::string diagnosticText() const = 0;
};

// The log-line description of any error. Cancellation reads "CancellationError"; a DiagnosticError gives
// its own text; anything else is described by type, domain and code, following up to three errors nested
// with std::throw_with_nested.
std::string diagnosticText(const std::exception& error);
std::string diagnosticText(const std::exception_ptr& error);
std::string errorDiagnostic(const std::exception& error, int depth);

// "%.3f s": seconds with three decimals, no locale.
std::string durationText(std::chrono::duration<double> duration);

} // namespace quillmere
