#include "QuillmereTransfers/Disk/KeptStamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <system_error>

namespace quillmere {

namespace {

// File systems whose times are another machine's or a daemon's word, kept by the kernel for a while: a
// change made beside the cache (on the server, below the daemon) shows the old time until it expires.
constexpr long fuseMagic = 0x65735546;
constexpr long nfsMagic = 0x6969;
constexpr long smbMagic = 0x517B;
constexpr long smb2Magic = static_cast<long>(0xFE534D42);
constexpr long cifsMagic = static_cast<long>(0xFF534D42);
constexpr long cephMagic = 0x00C36400;
constexpr long v9fsMagic = 0x01021997;
constexpr long afsMagic = 0x5346414F;

bool answersForAnother(const LocalFolder& folder) {
    struct statfs volume {};
    if (::fstatfs(folder.fd(), &volume) != 0) {
        return true;
    }
    const long type = static_cast<long>(volume.f_type);
    for (const long remote :
         {fuseMagic, nfsMagic, smbMagic, smb2Magic, cifsMagic, cephMagic, v9fsMagic, afsMagic}) {
        if (type == remote) {
            return true;
        }
    }
    return false;
}

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool earlier(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The probe's verdict on the change times of a file as it was made (`made`) and once its modification time
// was set back to `setBack` (`after`).
bool showsOwnNanosecondChangeTimes(const struct stat& made, const struct stat& after,
                                   const timespec& setBack) {
    const bool setBackTook = sameTime(after.st_mtim, setBack);
    const bool keepsItsOwn = !sameTime(after.st_ctim, after.st_mtim) && !earlier(after.st_ctim, made.st_ctim);
    // A disk that keeps nanoseconds shows none in both times once in about 10^18 probes: it loses the
    // shortcut then, nothing else.
    const bool showsNanoseconds = made.st_ctim.tv_nsec != 0 || after.st_ctim.tv_nsec != 0;
    return setBackTook && keepsItsOwn && showsNanoseconds;
}

} // namespace

std::optional<KeptStamp> KeptStamp::of(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    return KeptStamp{status.st_size, status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
}

bool KeptStamp::changeTimesProveIn(const LocalFolder& folder, std::string_view probeName) {
    if (answersForAnother(folder)) {
        return false;
    }
    bool proves = false;
    try {
        const FileDescriptor probe = folder.createFile(probeName, O_RDONLY, 0600);
        struct stat made {};
        struct stat after {};
        const timespec setBack{1, 0};
        const timespec times[2] = {{0, UTIME_OMIT}, setBack};
        proves = ::fstat(probe.get(), &made) == 0 && ::futimens(probe.get(), times) == 0 &&
                 ::fstat(probe.get(), &after) == 0 && showsOwnNanosecondChangeTimes(made, after, setBack);
    } catch (const std::system_error&) {
        return false; // not made: nothing to remove
    }
    try {
        folder.removeFile(probeName);
    } catch (const std::system_error&) {
        // Left empty under the probe's name, for the next start to remove (StagingFolder::removeProbes).
    }
    return proves;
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
