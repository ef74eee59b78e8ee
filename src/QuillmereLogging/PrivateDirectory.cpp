#include "QuillmereLogging/PrivateDirectory.h"

#include "QuillmereCore/DurableFile.h"

namespace quillmere {

void createPrivateDirectories(const std::filesystem::path& path, std::string_view what) {
    try {
        createDirectoriesDurably(path, 0700);
    } catch (const std::filesystem::filesystem_error& error) {
        // The caller's words, as for every other failure it reports.
        throwSystemError(error.code().value(), what);
    }
}

} // namespace quillmere
