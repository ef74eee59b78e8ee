#pragma once

#include "QuillmereCore/DiagnosticError.h"
#include "QuillmereCore/RemoteError.h"

#include <exception>
#include <string>

namespace quillmere {

// A folder download stopped by one of its items that the server denies: the server's refusal with the item's
// path within the download, so that the user can change that item on the server or fetch the rest around it.
// It stops as the refusal does. what() names the item; diagnosticText() is the refusal's, naming no path.
class DeniedItemError : public std::exception, public DiagnosticError {
public:
    DeniedItemError(RemoteError refusal, std::string itemPath);

    const RemoteError& refusal() const { return refusal_; }
    const std::string& itemPath() const { return itemPath_; }

    const char* what() const noexcept override { return message_.c_str(); }
    std::string diagnosticText() const override { return refusal_.diagnosticText(); }

private:
    RemoteError refusal_;
    std::string itemPath_;
    std::string message_;
};

} // namespace quillmere
