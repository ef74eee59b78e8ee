#pragma once

#include <filesystem>
#include <string_view>

namespace quillmere::testing {

// A private folder for one test, removed with everything in it when the object goes.
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(std::string_view prefix = "quillmere-test-");
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

private:
    std::filesystem::path path_;
};

} // namespace quillmere::testing
