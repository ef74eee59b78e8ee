#pragma once

#include "QuillmereCore/DiagnosticError.h"

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace quillmere {

// Why the transfer queue refused a change. Whatever the case, the queue and its file are unchanged.
class TransferQueueError : public std::exception, public DiagnosticError {
public:
    enum class Case {
        unsupportedVersion,
        invalidSnapshot,
        duplicateID,
        instanceNotFound,
        instanceInUse,
        jobNotFound,
        invalidConcurrencyLimit,
        invalidProgress,
        sourceChanged,
        incompleteTransfer,
        cancellationInProgress,
        differentInstances,
    };
    static constexpr std::array<Case, 12> allCases{
        Case::unsupportedVersion,      Case::invalidSnapshot,        Case::duplicateID,
        Case::instanceNotFound,        Case::instanceInUse,          Case::jobNotFound,
        Case::invalidConcurrencyLimit, Case::invalidProgress,        Case::sourceChanged,
        Case::incompleteTransfer,      Case::cancellationInProgress, Case::differentInstances};

    // Any case but unsupportedVersion, which needs its version number.
    explicit TransferQueueError(Case errorCase);
    static TransferQueueError unsupportedVersion(std::int64_t version);

    Case errorCase() const { return case_; }
    static std::string_view caseName(Case errorCase);
    // The version found, for unsupportedVersion; 0 otherwise.
    std::int64_t version() const { return version_; }

    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }
    // "TransferQueueError.<case>", with the version in parentheses for unsupportedVersion.
    std::string diagnosticText() const override;

    friend bool operator==(const TransferQueueError& a, const TransferQueueError& b) {
        return a.case_ == b.case_ && a.version_ == b.version_;
    }

private:
    TransferQueueError(Case errorCase, std::int64_t version);

    Case case_;
    std::int64_t version_;
    std::string message_;
};

} // namespace quillmere
