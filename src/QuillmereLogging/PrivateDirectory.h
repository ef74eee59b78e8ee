#pragma once

#include <filesystem>
#include <string_view>

namespace quillmere {

// Creates `path` and any missing parents, each new folder with mode 0700 exactly (whatever the umask).
// An existing folder keeps its permissions; anything else in the way fails with ENOTDIR. Throws
// std::system_error, whose message names `what`.
void createPrivateDirectories(const std::filesystem::path& path, std::string_view what);

} // namespace quillmere
