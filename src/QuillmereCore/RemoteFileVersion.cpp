/*
 * Converts a remote file's version to JSON and back, keeping an unknown modification date distinct
 * from any real one.
 */
#include "QuillmereCore/RemoteFileVersion.h"

namespace quillmere {

Json toJson(const RemoteFileVersion& version) {
    Json object = Json::object();
    object["byteCount"] = version.byteCount;
    // Dereferencing an empty optional is undefined, so the date is encoded only after this test.
    if (version.modificationDate) {
        object["modificationDate"] = json::encodeDate(*version.modificationDate);
    }
    return object;
}

RemoteFileVersion remoteFileVersionFromJson(const Json& value, std::string_view context) {
    json::expectObject(value, context);
    RemoteFileVersion version;
    version.byteCount = json::field(value, "byteCount", json::decodeUInt64);
    version.modificationDate = json::optionalField(value, "modificationDate", json::decodeDate);
    return version;
}

} // namespace quillmere
