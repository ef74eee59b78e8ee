/*
 * Takes server paths apart and joins them purely as text; nothing here asks a server or resolves
 * "." and "..". One function rebuilds the path from its pieces, while the other two trim slashes
 * only at the ends.
 */
#include "QuillmereCore/RemotePath.h"

#include "QuillmereCore/RemoteError.h"

#include <vector>

namespace quillmere {

std::string RemotePath::parent(std::string_view path) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        // Leading, doubled and trailing slashes give empty pieces, which are dropped: "//a//b/"
        // leaves "a" and "b", so the parent is "/a".
        if (end > start) {
            pieces.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    if (!pieces.empty()) {
        pieces.pop_back();
    }
    std::string result;
    for (auto piece : pieces) {
        result += '/';
        result += piece;
    }
    return result.empty() ? "/" : result;
}

std::string RemotePath::child(std::string_view name, std::string_view folder) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        throw RemoteError::invalidResponse();
    }
    // Without this case the root would trim to nothing and the steps below would give "//name".
    if (folder == "/") {
        return "/" + std::string(name);
    }
    // A relative folder stays relative: "a/" with "b" gives "a/b", and "//a/" gives "/a/b".
    const bool absolute = !folder.empty() && folder.front() == '/';
    const std::size_t first = folder.find_first_not_of('/');
    std::string_view trimmed;
    if (first != std::string_view::npos) {
        trimmed = folder.substr(first, folder.find_last_not_of('/') - first + 1);
    }
    std::string result;
    if (absolute) {
        result += '/';
    }
    result += trimmed;
    result += '/';
    result += name;
    return result;
}

std::string RemotePath::lastComponent(std::string_view path) {
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') {
        --end;
    }
    if (end == 0) {
        return "/";
    }
    // For "/a/b/" end is 4, the slash found is at 2, and the piece starts at 3.
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    return std::string(path.substr(start, end - start));
}

} // namespace quillmere
