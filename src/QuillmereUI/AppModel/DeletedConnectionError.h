#pragma once

#include "QuillmereCore/DiagnosticError.h"

#include <exception>
#include <string_view>

namespace quillmere {

// Saving a profile that the user deleted: the save would bring it back, to this computer's list and, with
// its secret, to the keyring. Nothing was written.
class DeletedConnectionError : public std::exception, public DiagnosticError {
public:
    static constexpr std::string_view message =
        "This connection was deleted, so these settings were not saved. To use the server again, add it as a "
        "new connection.";

    const char* what() const noexcept override { return message.data(); }
    std::string diagnosticText() const override { return "DeletedConnectionError"; }
};

} // namespace quillmere
