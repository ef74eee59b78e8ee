#pragma once

#include "QuillmereCore/RemoteEntry.h"
#include "QuillmereSFTP/SFTPPacket.h"

#include <optional>
#include <string_view>

namespace quillmere {

// The kind of an item from the file-type bits of its permissions; `other` when none were sent.
RemoteEntryKind remoteEntryKind(const sftp::Attributes& attributes);
// The modification time when the server sent the access and modification times.
std::optional<Date> modificationDate(const sftp::Attributes& attributes);
RemoteEntry remoteEntry(std::string name, std::string path, const sftp::Attributes& attributes);

} // namespace quillmere
