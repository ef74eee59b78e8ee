/*
 * Flattens a folder tree into relative paths, depth first, each level prefixing its folder's name
 * to what the inner call returns.
 */
#include "QuillmereTransfers/Disk/WorkArea/LeftItems.h"

#include <algorithm>
#include <sys/stat.h>

namespace quillmere {

std::vector<std::string> itemsLeftIn(const LocalFolder& folder) {
    std::vector<std::string> names = folder.names();
    // Sorted per level, not by whole path: "a/x" comes before "a.txt".
    std::sort(names.begin(), names.end());
    std::vector<std::string> paths;
    for (const std::string& name : names) {
        const std::optional<struct stat> status = folder.itemStatus(name);
        // An item gone since the listing is still reported by its name.
        if (!status || !S_ISDIR(status->st_mode)) {
            paths.push_back(name);
            continue;
        }
        const std::vector<std::string> inside = itemsLeftIn(folder.openFolder(name));
        if (inside.empty()) {
            paths.push_back(name);
        }
        for (const std::string& path : inside) {
            paths.push_back(name + "/" + path);
        }
    }
    return paths;
}

} // namespace quillmere
