#pragma once

#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereCore/UUID.h"

#include <optional>

namespace quillmere {

// A request to show the connection editor: every request has an identifier of its own, so a second request
// replaces the editor on show instead of being taken for the same one.
struct EditorRequest {
    UUID id = UUID::random();
    // None: a new connection; else the connection to edit.
    std::optional<ConnectionProfile> profile;

    friend bool operator==(const EditorRequest&, const EditorRequest&) = default;
};

} // namespace quillmere
