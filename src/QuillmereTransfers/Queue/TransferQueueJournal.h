#pragma once

#include "QuillmereCore/FileDescriptor.h"
#include "QuillmereCore/Json.h"
#include "QuillmereTransfers/Queue/TransferQueueSnapshot.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace quillmere {

// The append-only record of the queue's changes since the queue file was last written whole, kept beside it
// so that a change costs what changed rather than the whole queue.
//
// One line per entry: 16 hexadecimal digits (the start of the SHA-256 of the entry's text), a space, the
// entry as compact JSON, a line feed. The first entry is the header {"snapshot":<SHA-256 of the queue
// file>,"version":2}; the journal belongs to that queue file only, so a journal left behind by a queue
// file that was replaced since is recognised and ignored. Each further entry holds one commit:
// {"instances":[...]} when the instances changed (all of them), {"jobs":[...]} for jobs changed or added
// (changed ones replace the job with their identifier in its place, others are appended in order) and
// {"removed":["<UUID>",...]}; or several commits made at once, {"commits":[<commit>,...]}, applied in
// order (version 2; a version 1 journal has single commits only).
//
// Every append is one entry, synced before it returns, and the header is synced before the first commit
// is written. A crash while appending leaves a last entry without its line feed or with a wrong checksum:
// it is the change being written, and it is dropped. Anything else that
// cannot be read (an entry that is not the last, a checksum that matches text that makes no sense, a
// removal of a job that is not there) is an error, as is a header of a newer version: the queue is then
// not opened and nothing is dropped.
//
// Errors: TransferQueueError (unsupportedVersion for a newer journal, invalidSnapshot for a broken one)
// and the file system's std::system_error. One caller at a time.
class TransferQueueJournal {
public:
    static constexpr std::int64_t currentVersion = 2;

    explicit TransferQueueJournal(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& path() const { return path_; }

    // Applies to `snapshot` the commits the journal holds for the queue file whose contents have
    // `snapshotDigest`, and takes note of where the next one goes. A missing journal, or one of another
    // queue file, holds none.
    void replay(TransferQueueSnapshot& snapshot, const std::string& snapshotDigest);

    // Appends commits (their compact JSON texts, in order) as one entry for the queue file with
    // `snapshotDigest` and syncs it; returns the bytes written. After a failure nothing more may be
    // appended until the queue file was written whole (restart()).
    std::size_t append(const std::vector<std::string>& commits, const std::string& snapshotDigest);
    // What an entry of commits of `textLength` bytes in all adds to the journal, at most.
    static std::size_t entryLength(std::size_t textLength, std::size_t commits = 1);
    // Bytes of the journal that count, header included (0 while it holds nothing for the queue file).
    std::uint64_t length() const { return current_ ? length_ : 0; }
    bool holdsCommits() const { return current_ && commits_ > 0; }
    // Whether appending may go on; false after a failed append.
    bool isUsable() const { return usable_; }
    // Whether the journal's header names the queue file as this journal last read or wrote it.
    bool isCurrent() const { return current_; }

    // The queue file was written whole: whatever the journal holds is in it now. The file is emptied, not
    // synced: should that be lost, its header names the queue file before this one.
    void restart() noexcept;
    // Empties the file and syncs it (nothing when it is known to be empty already): for entries that must
    // never be replayed onto the queue file about to be written. After a failure, as after a failed
    // append, the journal must be emptied again.
    void discard();

    // Syncs the journal's file when there is one: entries another process wrote without a sync are made
    // durable before anything is appended after them.
    void syncExisting();

    // The SHA-256 of a queue file's contents as the header names it.
    static std::string digestOf(std::string_view contents);

private:
    // Opens the file; false when it does not exist and `create` is false.
    bool open(bool create = true);
    void truncate(std::uint64_t length);

    const std::filesystem::path path_;
    FileDescriptor file_;
    std::uint64_t length_ = 0; // bytes that count, from the start of the file
    // Bytes the file has, a torn last entry included; unknown (the largest value) until read or written.
    std::uint64_t fileLength_ = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t commits_ = 0;
    bool current_ = false; // the header names the queue file as it is now
    bool usable_ = true;
};

} // namespace quillmere
