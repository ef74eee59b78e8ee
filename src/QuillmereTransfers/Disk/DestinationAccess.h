#pragma once

#include "QuillmereTransfers/Disk/DestinationResolver.h"
#include "QuillmereTransfers/Disk/MountTable.h"
#include "QuillmereTransfers/Job/TransferJob.h"
#include "QuillmereTransfers/Job/URL.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace quillmere {

// A job's destination folder made usable: resolved, with access started and known to be a folder. Access
// that was started ends with stop() or when the object goes, on success and on failure alike.
class DestinationAccess {
public:
    // Resolves through `resolver` (the folder path when null). A resolution error passes unchanged; a
    // folder that is missing or not a folder, or that is no longer on the volume the destination recorded,
    // throws DownloadError invalidDestination with no access left started. `mounts`: the engine's mount
    // table, read anew only when the mounts change; where null, the table is read at each look.
    explicit DestinationAccess(const DownloadDestination& destination,
                               std::shared_ptr<DestinationResolver> resolver = nullptr,
                               std::shared_ptr<MountTable> mounts = nullptr);
    ~DestinationAccess();
    DestinationAccess(const DestinationAccess&) = delete;
    DestinationAccess& operator=(const DestinationAccess&) = delete;
    DestinationAccess(DestinationAccess&& other) noexcept;
    DestinationAccess& operator=(DestinationAccess&&) = delete;

    const URL& url() const { return url_; }
    // True while started access is held.
    bool scoped() const { return scoped_; }
    // Whether the folder still answers: it opens as a folder, its entries can be read from its disk, and it
    // is still on the volume the destination recorded. A disk that went away (a FUSE daemon that ended, a
    // stick pulled out) fails this even while the folder's attributes are still cached, and so does the
    // empty mount folder it leaves behind.
    bool answers() const;
    // The free space its disk reports for the folder, as it reports it (a disk that reports no sizes at all,
    // as fusefat, says 0); nullopt where it answers nothing.
    std::optional<std::uint64_t> reportedFreeSpace() const;
    // What the folder at `url` is on now; nullopt where that cannot be read. `mounts` as for the constructor.
    static std::optional<DestinationVolume> volumeOf(const URL& url, MountTable* mounts = nullptr);
    // Whether an error number from the disk says that the disk itself went away (a FUSE daemon that ended,
    // a device removed), whatever the call was.
    static bool signalsDiskGone(int error);
    // Ends started access; nothing otherwise. Safe to call more than once.
    void stop() noexcept;

private:
    // Whether the folder is on the volume the destination recorded (any volume where it recorded none).
    bool onRecordedVolume() const;
    bool isRecordedVolume(const DestinationVolume& now) const;
    // Whether the path leads to a folder, on the recorded volume.
    bool isFolderOnRecordedVolume() const;
    // volumeOf(), telling through `isFolder` (when given) whether the path leads to a folder.
    static std::optional<DestinationVolume> volumeOf(const URL& url, MountTable* mounts, bool* isFolder);

    std::shared_ptr<DestinationResolver> resolver_;
    std::shared_ptr<MountTable> mounts_;
    std::optional<DestinationVolume> volume_;
    URL url_;
    bool scoped_ = false;
};

} // namespace quillmere
