/*
 * Declares the exception that carries one validation case together with its finished message. The
 * case is fixed at construction and the message derives from it, so callers can branch on the
 * case, show the message or log the diagnostic text, and the three agree.
 */
#pragma once

#include "QuillmereCore/DiagnosticError.h"

#include <array>
#include <exception>
#include <string>
#include <string_view>

namespace quillmere {

// Why a connection profile cannot be saved or used; the message tells the user what to fix.
class ConnectionValidationError : public std::exception, public DiagnosticError {
public:
    enum class Case {
        emptyName,
        invalidHost,
        invalidPort,
        invalidUsername,
        invalidRemoteDirectory,
        invalidConcurrencyLimit,
        ftpsRequiresPassword,
    };
    // Kept by hand: a new enumerator needs an entry here and a larger array size.
    static constexpr std::array<Case, 7> allCases{Case::emptyName,
                                                  Case::invalidHost,
                                                  Case::invalidPort,
                                                  Case::invalidUsername,
                                                  Case::invalidRemoteDirectory,
                                                  Case::invalidConcurrencyLimit,
                                                  Case::ftpsRequiresPassword};

    explicit ConnectionValidationError(Case errorCase);

    Case errorCase() const { return case_; }
    static std::string_view caseName(Case errorCase);

    // The pointer refers to the stored message, so it is valid only while this error object lives.
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const { return message_; }
    // "ConnectionValidationError." and the case name.
    std::string diagnosticText() const override;

    // Comparing the case is enough, because equal cases produce equal messages.
    friend bool operator==(const ConnectionValidationError& a, const ConnectionValidationError& b) {
        return a.case_ == b.case_;
    }

private:
    Case case_;
    std::string message_;
};

} // namespace quillmere
