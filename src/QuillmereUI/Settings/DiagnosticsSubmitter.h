#pragma once

#include "QuillmereBackend/BackendModels.h"

#include <QCoro/QCoroTask>
#include <filesystem>
#include <string>

namespace quillmere {

// What the logging model needs of the account to send a diagnostic archive to support: the upload itself
// and the address to suggest for replies. The account model implements it; the settings window is given it
// only when there is an account model, and without one offers no sending. Main thread.
class DiagnosticsSubmitter {
public:
    virtual ~DiagnosticsSubmitter() = default;

    // Uploads the archive with the description and the reply address (either may be empty), as the signed-in
    // account when there is one. Ends with the service's receipt; throws an exception whose what() is the
    // message for the user. The archive stays where it is; the caller removes it.
    virtual QCoro::Task<DiagnosticReceipt> submitDiagnostics(std::filesystem::path archive,
                                                             std::string description, std::string email) = 0;

    // The e-mail address of the stored account; empty when no account is stored.
    virtual std::string accountEmail() const = 0;
};

} // namespace quillmere
