/*
 * Loads the identifier a folder keeps, or makes a random one that stays in memory until record
 * writes it. The recorded flag, set by read, tells the two cases apart, so record does nothing for
 * an identity that came from disk.
 */
#include "QuillmereLogging/DataFolderIdentity.h"

#include "QuillmereCore/DurableFile.h"

#include <optional>
#include <system_error>

namespace quillmere {

namespace {

// Only a missing file becomes an empty result. Other errors go on to the caller, so a file that
// exists but cannot be read is not mistaken for a new folder and given another identifier.
std::optional<std::string> readIfPresent(const std::filesystem::path& path) {
    try {
        return readFile(path);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) {
            return std::nullopt;
        }
        throw;
    }
}

} // namespace

std::shared_ptr<const DataFolderIdentity> DataFolderIdentity::read(const std::filesystem::path& folder) {
    std::filesystem::path file = folder / fileName;
    const std::optional<std::string> text = readIfPresent(file);
    if (!text) {
        // A write cut short by a crash left at most a temporary beside the name, never a partial file under
        // it.
        removeLeftoverTemporaries(file);
        return std::make_shared<const DataFolderIdentity>(std::move(file), UUID::random(), false);
    }
    // Only the first line is parsed; without a newline, find returns npos and substr takes the
    // whole text.
    const std::optional<UUID> id = UUID::parse(std::string_view(*text).substr(0, text->find('\n')));
    if (!id) {
        throw UnreadableError();
    }
    return std::make_shared<const DataFolderIdentity>(std::move(file), *id, true);
}

DataFolderIdentity::DataFolderIdentity(std::filesystem::path file, UUID id, bool recorded)
    : file_(std::move(file)), id_(id), recorded_(recorded) {}

void DataFolderIdentity::record() const {
    if (recorded_.load()) {
        return;
    }
    // The flag is set after the write, so a write that throws leaves it false and the next call
    // tries again with the same identifier.
    writeFileAtomically(file_, id_.uuidString() + "\n", 0600);
    recorded_.store(true);
}

const char* DataFolderIdentity::UnreadableError::what() const noexcept {
    return "The data folder's identity file does not hold an identifier.";
}

std::string DataFolderIdentity::UnreadableError::diagnosticText() const {
    return "DataFolderIdentity.UnreadableError";
}

} // namespace quillmere
