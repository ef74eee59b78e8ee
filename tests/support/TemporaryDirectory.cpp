/*
 * Creates the folder on construction and, before removing it, gives the owner full rights on it
 * again, since removal needs them.
 */
#include "support/TemporaryDirectory.h"

#include "QuillmereCore/DurableFile.h"

namespace quillmere::testing {

TemporaryDirectory::TemporaryDirectory(std::string_view prefix) : path_(makeTemporaryDirectory(prefix)) {}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
}

} // namespace quillmere::testing
