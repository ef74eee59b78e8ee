#include "QuillmereTransfers/TransferQueueStore.h"

#include "QuillmereCore/DurableFile.h"

#include <cerrno>
#include <system_error>

namespace quillmere {

std::optional<TransferQueueSnapshot> JSONTransferQueueStore::load() {
    std::string contents;
    try {
        contents = readFile(path_);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) {
            return std::nullopt;
        }
        throw;
    }
    return transferQueueSnapshotFromJson(json::parse(contents));
}

void JSONTransferQueueStore::save(const TransferQueueSnapshot& snapshot) {
    const std::string contents = json::serialize(toJson(snapshot));
    if (path_.has_parent_path()) {
        std::filesystem::create_directories(path_.parent_path());
    }
    writeFileAtomically(path_, contents);
}

} // namespace quillmere
