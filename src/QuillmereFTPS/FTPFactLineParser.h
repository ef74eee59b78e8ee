#pragma once

#include "QuillmereCore/Date.h"
#include "QuillmereCore/RemoteEntry.h"

#include <optional>
#include <string>
#include <string_view>

// Machine listings (MLSD bodies and the fact line of an MLST reply): "fact=value;fact=value; name".
namespace quillmere {

// One fact line. `directory` is the listed folder, used for the entry's path when `requestedPath` is none
// (MLSD); for MLST the requested path is the entry's path and its last component the name. None for the
// folder itself and its parent ("cdir", "pdir", "." and ".."). Throws RemoteError invalidResponse for a line
// without a space, a fact without "=", no "type" fact, a bad "size" or "modify" value, or an unusable name.
std::optional<RemoteEntry> parseFactLine(std::string_view line, std::string_view directory,
                                         std::optional<std::string_view> requestedPath = std::nullopt);

// Whether a fact line's facts read as parseFactLine reads them (a type, and a size and a modification time of
// their forms where given), whatever its name holds: a line of an item whose name alone cannot be read.
bool isFactEntryLine(std::string_view line);

// A "modify" value: "yyyyMMddHHmmss" in UTC with an optional fraction of a second after a ".". Throws
// invalidResponse for any other form and for dates that do not exist (30 February, hour 24).
Date parseFactTimestamp(std::string_view value);

// Whether `text` holds a "type=" fact, in any letter case.
bool holdsTypeFact(std::string_view text);

// The entry of an MLST reply for `path`: the first reply line that begins with a space and holds a "type="
// fact. Throws invalidResponse when there is no such line or it names the folder itself or its parent.
RemoteEntry parseMLSTReply(std::string_view replyText, std::string_view path);

} // namespace quillmere
