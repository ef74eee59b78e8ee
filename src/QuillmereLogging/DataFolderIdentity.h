#pragma once

#include "QuillmereCore/DiagnosticError.h"
#include "QuillmereCore/UUID.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quillmere {

// What tells one data folder from another: an identifier kept in the folder's "data-folder-id" file, written
// the first time the folder stores something that needs it and never changed after. What the application
// keeps outside the folder (the credential items in the user's keyring, which every data folder of the user
// shares) records it, so that a clean-up of one folder takes only what that folder stored. A copy of the
// folder keeps it.
class DataFolderIdentity {
public:
    class UnreadableError;

    static constexpr std::string_view fileName = "data-folder-id";

    // The identity `folder` keeps or, when it keeps none yet, a new one that record() writes; reading writes
    // nothing but removes what a write cut short by a crash left. Throws std::system_error when the file
    // cannot be read, and UnreadableError, leaving the file as it is, when it holds no identifier.
    static std::shared_ptr<const DataFolderIdentity> read(const std::filesystem::path& folder);

    DataFolderIdentity(std::filesystem::path file, UUID id, bool recorded);
    DataFolderIdentity(const DataFolderIdentity&) = delete;
    DataFolderIdentity& operator=(const DataFolderIdentity&) = delete;

    const UUID& id() const { return id_; }
    // The folder whose identity this is.
    std::filesystem::path folder() const { return file_.parent_path(); }
    // Makes sure the folder keeps this identity: a new one is written durably (mode 0600) at the first call,
    // before anything records it. The caller holds the folder's one-process lock, so nobody else writes the
    // file meanwhile; calls on several threads at once may each write it, the same bytes. Throws
    // std::system_error.
    void record() const;

private:
    std::filesystem::path file_;
    UUID id_;
    mutable std::atomic<bool> recorded_;
};

// The identity file holds something else than an identifier.
class DataFolderIdentity::UnreadableError : public std::exception, public DiagnosticError {
public:
    const char* what() const noexcept override;
    std::string diagnosticText() const override;
};

} // namespace quillmere
