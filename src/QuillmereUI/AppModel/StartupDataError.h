#pragma once

#include "QuillmereCore/DiagnosticError.h"

#include <exception>
#include <string_view>

namespace quillmere {

// The failure of every change that needs the saved data when it did not open at launch (saving a profile,
// confirming a certificate, creating a connection instance, queuing downloads). Nothing was written.
class StartupDataError : public std::exception, public DiagnosticError {
public:
    static constexpr std::string_view message =
        "Quillmere could not open its saved data when it started, so this change was not made. Your files "
        "have been left intact. Quit Quillmere and open it again to try once more.";

    const char* what() const noexcept override { return message.data(); }
    // "StartupDataError.unavailable".
    std::string diagnosticText() const override { return "StartupDataError.unavailable"; }

    friend bool operator==(const StartupDataError&, const StartupDataError&) { return true; }
};

} // namespace quillmere
