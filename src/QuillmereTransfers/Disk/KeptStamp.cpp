#include "QuillmereTransfers/Disk/KeptStamp.h"

#include <sys/stat.h>
#include <sys/vfs.h>

namespace quillmere {

namespace {

// The file systems whose change time is kept to the nanosecond on the disk itself.
constexpr long ext4Magic = 0xEF53;
constexpr long xfsMagic = 0x58465342;
constexpr long btrfsMagic = 0x9123683E;

} // namespace

std::optional<KeptStamp> KeptStamp::of(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    return KeptStamp{status.st_size, status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
}

bool KeptStamp::provesUnchanged(int fd) {
    struct statfs volume {};
    if (::fstatfs(fd, &volume) != 0) {
        return false;
    }
    const long type = static_cast<long>(volume.f_type);
    return type == ext4Magic || type == xfsMagic || type == btrfsMagic;
}

Json toJson(const KeptStamp& stamp) {
    return Json{{"size", stamp.size},
                {"changeSeconds", stamp.changeSeconds},
                {"changeNanoseconds", stamp.changeNanoseconds}};
}

KeptStamp keptStampFromJson(const Json& value, std::string_view context) {
    json::expectObject(value, context);
    KeptStamp stamp;
    stamp.size = json::field(value, "size", json::decodeInt64);
    stamp.changeSeconds = json::field(value, "changeSeconds", json::decodeInt64);
    stamp.changeNanoseconds = json::field(value, "changeNanoseconds", json::decodeInt64);
    return stamp;
}

} // namespace quillmere
