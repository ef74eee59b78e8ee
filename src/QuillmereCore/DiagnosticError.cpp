#include "QuillmereCore/DiagnosticError.h"

#include "QuillmereCore/CancellationError.h"

#include <charconv>
#include <cxxabi.h>
#include <memory>
#include <system_error>
#include <typeinfo>

namespace quillmere {

namespace {

constexpr int maximumUnderlyingDepth = 2;

std::string typeName(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

// The domain and code of an error that is not one of ours: the category of a system error, or the
// generic domain for everything else.
std::string domainAndCode(const std::exception& error) {
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        return " domain=" + std::string(system->code().category().name()) +
               " code=" + std::to_string(system->code().value());
    }
    return " domain=std::exception code=0";
}

} // namespace

std::string errorDiagnostic(const std::exception& error, int depth) {
    if (dynamic_cast<const CancellationError*>(&error) != nullptr) {
        return "CancellationError";
    }
    if (const auto* diagnostic = dynamic_cast<const DiagnosticError*>(&error)) {
        return diagnostic->diagnosticText();
    }
    std::string text = typeName(error) + domainAndCode(error);
    if (depth > maximumUnderlyingDepth) {
        return text;
    }
    const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
    if (nested == nullptr || !nested->nested_ptr()) {
        return text;
    }
    try {
        std::rethrow_exception(nested->nested_ptr());
    } catch (const std::exception& underlying) {
        text += "; underlying: " + errorDiagnostic(underlying, depth + 1);
    } catch (...) {
        // Something that is not an error object: described by the outer error alone.
    }
    return text;
}

std::string diagnosticText(const std::exception& error) {
    return errorDiagnostic(error, 0);
}

std::string diagnosticText(const std::exception_ptr& error) {
    if (!error) {
        return "unknown error";
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return diagnosticText(caught);
    } catch (...) {
        return "unknown error";
    }
}

std::string durationText(std::chrono::duration<double> duration) {
    // to_chars ignores the process locale, which a desktop toolkit may have set.
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer - 2, duration.count(), std::chars_format::fixed, 3);
    return std::string(buffer, result.ptr) + " s";
}

} // namespace quillmere
