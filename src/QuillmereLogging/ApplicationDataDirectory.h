#pragma once

#include "QuillmereCore/DiagnosticError.h"

#include <exception>
#include <filesystem>
#include <mutex>
#include <string>

namespace quillmere {

// The per-user folder that holds the saved data ("connections.json", "transfers.json", "windows.json")
// and the "Logs" folder: "Quillmere" in the user's data folder ($XDG_DATA_HOME, by default
// ~/.local/share). A folder of the previous name "Quillmore" beside it is moved to the new name once.
// The outcome, the location or the error that prevented it, is worked out on the first call of url()
// and served unchanged from then on.
class ApplicationDataDirectory {
public:
    class MigrationError;

    static constexpr std::string_view folderName = "Quillmere";
    static constexpr std::string_view previousFolderName = "Quillmore";

    // `base` stands for the user's data folder; it is created (0700) when missing.
    explicit ApplicationDataDirectory(std::filesystem::path base);
    ApplicationDataDirectory(const ApplicationDataDirectory&) = delete;
    ApplicationDataDirectory& operator=(const ApplicationDataDirectory&) = delete;

    // The process-wide instance over standardBaseDirectory().
    static ApplicationDataDirectory& shared();

    // $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share (the password database's home
    // when HOME is unset). Empty when no home folder can be found.
    static std::filesystem::path standardBaseDirectory();

    // The folder's location; throws the cached error (the very same exception object) on every call
    // after a failure.
    std::filesystem::path url() const;

    // Where logs go when url() fails: base + "Quillmere/Logs". Computed without touching the disk.
    std::filesystem::path fallbackLogsDirectory() const;

    const std::filesystem::path& base() const { return base_; }

private:
    std::filesystem::path resolve() const;

    std::filesystem::path base_;
    mutable std::once_flag once_;
    mutable std::filesystem::path location_;
    mutable std::exception_ptr error_;
};

// Both the current and the previous data folder exist: neither is touched.
class ApplicationDataDirectory::MigrationError : public std::exception, public DiagnosticError {
public:
    enum class Case { conflictingDirectories };

    explicit MigrationError(Case errorCase = Case::conflictingDirectories) : case_(errorCase) {}

    Case errorCase() const { return case_; }
    const char* what() const noexcept override;
    std::string diagnosticText() const override;

    friend bool operator==(const MigrationError&, const MigrationError&) = default;

private:
    Case case_;
};

} // namespace quillmere
