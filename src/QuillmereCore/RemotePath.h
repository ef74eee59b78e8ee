#pragma once

#include <string>
#include <string_view>

namespace quillmere {

// Rules for "/"-separated server paths.
class RemotePath {
public:
    RemotePath() = delete;

    // The enclosing folder, always absolute and without a trailing or doubled "/": the parent of "a/b" is
    // "/a", the parent of "/", "" and "///" is "/". "." and ".." are ordinary pieces here.
    static std::string parent(std::string_view path);

    // The path of `name` inside `folder`. Throws RemoteError invalidResponse for a name that is empty, "." or
    // "..", or holds "/" or NUL: such a name from a server must not become a path.
    static std::string child(std::string_view name, std::string_view folder);

    // The last non-empty piece of a path: "b" for "/a/b/" and "a/b"; "/" for "/", "" and "///".
    static std::string lastComponent(std::string_view path);
};

} // namespace quillmere
