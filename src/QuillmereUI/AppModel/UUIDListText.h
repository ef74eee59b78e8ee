#pragma once

#include "QuillmereCore/UUID.h"

#include <string>
#include <vector>

namespace quillmere {

// "[A, B]": identifiers as the model's log lines list them.
inline std::string uuidListText(const std::vector<UUID>& ids) {
    std::string text = "[";
    for (std::size_t index = 0; index < ids.size(); ++index) {
        if (index > 0) {
            text += ", ";
        }
        text += ids[index].uuidString();
    }
    return text + "]";
}

} // namespace quillmere
