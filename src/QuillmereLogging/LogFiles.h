#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// Day files are named "quillmere-yyyy-MM-dd.log"; files of the previous prefix "quillmore-" count as log
// files too. Both prefixes have the same length, so the day always sits at the same place in the name.
bool isLogFileName(std::string_view name);

// "quillmere-" + day + ".log".
std::string logFileName(std::string_view day);

// The ten characters of the day in a log file name (the name must satisfy isLogFileName).
std::string logFileDay(std::string_view name);

// The log files directly inside `folder`: names of the log-file form that are regular files (never
// symbolic links), sorted by name. A missing folder has none. Throws std::system_error when the folder
// cannot be read.
std::vector<std::filesystem::path> listLogFiles(const std::filesystem::path& folder);

// Deletes one log file; one that is already gone counts as deleted. Throws std::system_error.
void removeLogFile(const std::filesystem::path& file);

} // namespace quillmere
