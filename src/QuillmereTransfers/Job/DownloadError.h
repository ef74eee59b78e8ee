#pragma once

#include "QuillmereCore/DiagnosticError.h"

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace quillmere {

// The limits of one folder download. They appear in the messages of the errors that enforce them.
struct DownloadLimits {
    // Local path components below the download's own item.
    static constexpr std::size_t maximumDepth = 32;
    static constexpr std::size_t maximumEntries = 50'000;
    // UTF-8 bytes of an item's local path.
    static constexpr std::size_t maximumPathBytes = 1023;
};

// The one error of the download code. what() is the user message; diagnosticText() names only the case.
class DownloadError : public std::exception, public DiagnosticError {
public:
    enum class Case {
        sourceChanged,
        stagingChanged,
        invalidDestination,
        incompleteFile,
        folderTooDeep,
        tooManyEntries,
        pathTooLong,
        insufficientSpace,
        // The disk refused to open or write the partial file, where its folder grants writing.
        writeRefused,
    };
    static constexpr std::array<Case, 9> allCases{
        Case::sourceChanged,  Case::stagingChanged,    Case::invalidDestination,
        Case::incompleteFile, Case::folderTooDeep,     Case::tooManyEntries,
        Case::pathTooLong,    Case::insufficientSpace, Case::writeRefused};

    explicit DownloadError(Case errorCase);

    static DownloadError sourceChanged() { return DownloadError(Case::sourceChanged); }
    static DownloadError stagingChanged() { return DownloadError(Case::stagingChanged); }
    static DownloadError invalidDestination() { return DownloadError(Case::invalidDestination); }
    static DownloadError incompleteFile() { return DownloadError(Case::incompleteFile); }
    static DownloadError folderTooDeep() { return DownloadError(Case::folderTooDeep); }
    static DownloadError tooManyEntries() { return DownloadError(Case::tooManyEntries); }
    static DownloadError pathTooLong() { return DownloadError(Case::pathTooLong); }
    static DownloadError insufficientSpace() { return DownloadError(Case::insufficientSpace); }
    static DownloadError writeRefused() { return DownloadError(Case::writeRefused); }

    Case errorCase() const { return case_; }
    static std::string_view caseName(Case errorCase);

    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }
    // "DownloadError.<case>": nothing about the file or the user.
    std::string diagnosticText() const override;

    friend bool operator==(const DownloadError& a, const DownloadError& b) { return a.case_ == b.case_; }

private:
    Case case_;
    std::string message_;
};

} // namespace quillmere

template <>
struct std::hash<quillmere::DownloadError> {
    std::size_t operator()(const quillmere::DownloadError& error) const noexcept {
        return static_cast<std::size_t>(error.errorCase());
    }
};
