#pragma once

#include "QuillmereTransfers/Disk/LocalFolder.h"

#include <string>
#include <vector>

namespace quillmere {

// What a folder that a download leaves behind holds, as the user finds it there: the path below `folder` of
// each file and of each folder that holds nothing, in name order. Read once, through the held folder.
std::vector<std::string> itemsLeftIn(const LocalFolder& folder);

} // namespace quillmere
