#pragma once

#include "QuillmereCore/Clock.h"
#include "QuillmereCore/RemoteFileVersion.h"
#include "QuillmereCore/RemoteSession.h"
#include "QuillmereLogging/AppLogger.h"
#include "QuillmereTransfers/Disk/KeptBytesCheck.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadWorkArea.h"
#include "QuillmereTransfers/Download/DownloadCheckpoints.h"
#include "QuillmereTransfers/Download/DownloadLanes.h"
#include "QuillmereTransfers/Download/DownloadProgress.h"
#include "QuillmereTransfers/Download/RestFile.h"
#include "QuillmereTransfers/Download/WrittenBytes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace quillmere {

// Bytes a volume still has for the user's files, or nullopt when it cannot tell.
using AvailableCapacity = std::function<std::optional<std::uint64_t>(int fileDescriptor)>;

// Copies file entries of a download from the server into their local files, resuming from what the
// manifest records as durable once the local bytes at the start of the file and just before the resume point
// agree with the server's. Data is read in pieces of 64 KiB, several in flight where the file allows it, and
// made durable in chunks of at most 2 MiB; the next chunk's reads are already under way while one chunk is
// made durable. Each piece is written as it arrives, in offset order; a chunk counts only once all of it is
// written, and one that fails or is cancelled on the way is cut off again where the disk allows, and written
// over by the next resume where it does not.
// Several copiers may share one session and one set of checkpoints, each copying its own entries.
//
// A file whose kept bytes are still being read (KeptBytesCheck) is written into only once they are proven:
// until then its next bytes go to a rest file (RestFile), joined to it at its durable length when the check
// passes, and nothing of them is durable or recorded. Where the check fails, the file is left exactly as it
// is, its copy ends without a word to the checkpoints, and the worker fetches its entry anew beside it.
class FileCopier {
public:
    static constexpr std::uint64_t chunkLength = 2'097'152;
    static constexpr std::uint64_t verificationWindow = 65'536;

    struct Settings {
        // Reads in flight for a file that allows concurrent reads: two chunks' worth.
        std::size_t maximumReadsInFlight = 64;
        // fstatvfs when empty.
        AvailableCapacity availableCapacity;
        // Times the first reply of a file's reads; the system's when null.
        std::shared_ptr<const Clock> clock;
        // The attempt's reading of kept bytes, where files may be under check.
        KeptBytesCheck* check = nullptr;
    };

    // `failures`, when given, is shared by copiers running at once: a failure is logged only when it is
    // the first, since the others follow from the session it cut.
    FileCopier(DownloadWorkArea& work, DownloadCheckpoints& checkpoints, Settings settings,
               const AppLogger& logger, std::stop_token stop, FirstFailure* failures = nullptr);

    // Copies the file entry at `index` through `session`; the checkpoints report progress.
    // On any failure after the remote file is open, the session is aborted and the file closed.
    void download(std::size_t index, RemoteSession& session);

    // Throws DownloadError insufficientSpace when the volume of `fileDescriptor` reports less than `needed`
    // bytes available. A volume that cannot tell lets the copy go on.
    static void checkFreeSpace(int fileDescriptor, std::uint64_t needed,
                               const AvailableCapacity& capacity = {});

private:
    // Closes the entry's file, open as `local`, and records what it left (DownloadWorkArea::letGoOfEntryFile)
    // in the manifest through the checkpoints, finished or not, after any cut: the stamp that spares a later
    // attempt the reading of its kept bytes where the disk's change times prove a file unwritten.
    void closeChanged(DownloadWorkArea::EntryFile& local, std::size_t index) noexcept;
    // The kept part of the file of entry `index`: what the manifest recorded of it, and its durable length.
    struct KeptPart {
        std::size_t index;
        const ItemRecord& record;
        std::uint64_t durable;
    };
    // Checks the local bytes at the start of the file and just below the durable length against the
    // server's; returns the last of them below it, up to ItemSeal::sampleLength, as the server sent them.
    // Where they differ, sourceChanged, unless the local bytes are no longer those the download wrote
    // (throwDifferenceAtResumePoint).
    Bytes verifyResumePoint(RemoteReadableFile& remote, int local, const KeptPart& kept,
                            const std::string& path);
    // Throws what a difference between the server's bytes and the kept ones at the resume point says: the
    // server's file changed (sourceChanged), or the partial download did (KeptBytesChanged where the check
    // beside the transfer reads the file, else EntryItemChanged).
    [[noreturn]] void throwDifferenceAtResumePoint(int local, const KeptPart& kept);
    // Copies the bytes from `durable` on: into the file, or, while `rest` holds a rest file, into that.
    void copyChunks(RemoteReadableFile& remote, int local, std::size_t index,
                    const RemoteFileVersion& version, std::uint64_t durable,
                    const std::shared_ptr<WrittenBytes>& written, std::optional<RestFile>& rest);
    // openEntryFile(), or KeptBytesChanged where it refuses a file that the check found changed.
    DownloadWorkArea::EntryFile openUnlessChanged(std::size_t index);
    // The verdict on the kept bytes of the file open as `local`: where they are still read, pending.
    KeptBytesCheck::Verdict verdictOf(int local) const;
    // Waits for the check of the file open as `local`, entry `index`'s; KeptBytesChanged where it failed.
    void requireKept(int local, std::size_t index);
    // Joins the rest, which holds the file's bytes up to `end`, once the check passed (at the file's end or
    // once the rest is large, after waiting for it): the file takes them at its durable length, and the
    // copy goes on in the file itself.
    void joinWhenKept(int local, std::size_t index, const RemoteFileVersion& version, std::uint64_t end,
                      const std::shared_ptr<WrittenBytes>& written, std::optional<RestFile>& rest);

    DownloadWorkArea& work_;
    DownloadCheckpoints& checkpoints_;
    Settings settings_;
    const AppLogger& logger_;
    std::stop_token stop_;
    FirstFailure* failures_;
};

} // namespace quillmere
