/*
 * Keeps the queue's changes as checksummed lines in a file and applies them again to a snapshot.
 * replay reads the lines into a copy and notes where the valid part ends; append cuts the file
 * there, adds the header if it is missing, then writes and syncs one entry. Call replay before the
 * first append if existing entries are to be kept, because without it append starts again at
 * offset 0. A failed append blocks further ones until restart or discard has run.
 */
#include "QuillmereTransfers/Queue/TransferQueueJournal.h"

#include "QuillmereCore/Crypto.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereTransfers/Queue/TransferQueueError.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_map>

namespace quillmere {
namespace {

constexpr std::size_t checksumLength = 16;

std::string checksumOf(std::string_view text) {
    const SHA256Digest digest = sha256(text);
    // Each byte gives two hexadecimal digits, so the first 8 bytes of the digest fill the 16
    // characters.
    return hexString(digest.data(), checksumLength / 2);
}

std::string lineOf(std::string_view text) {
    std::string line = checksumOf(text);
    line += ' ';
    line += text;
    line += '\n';
    return line;
}

// Being noreturn lets the catch blocks that end in this call go without a return value.
[[noreturn]] void broken() {
    throw TransferQueueError(TransferQueueError::Case::invalidSnapshot);
}

// The entry of one line without its line feed, or nullopt when the line is not whole.
std::optional<Json> entryOf(std::string_view line) {
    // The size test comes first so that reading the character at index 16 stays inside the line.
    if (line.size() <= checksumLength || line[checksumLength] != ' ') {
        return std::nullopt;
    }
    const std::string_view text = line.substr(checksumLength + 1);
    if (checksumOf(text) != line.substr(0, checksumLength)) {
        return std::nullopt;
    }
    try {
        return json::parse(text);
    } catch (const std::exception&) {
        broken(); // written whole, yet no JSON
    }
}

// Finds jobs by identifier while commits are applied.
class JobIndex {
public:
    // Keeps a reference to the vector, so the vector must outlive the index, and jobs may be added
    // or removed only through it. Replacing a job in place by one with the same identifier is
    // fine.
    explicit JobIndex(std::vector<TransferJob>& jobs) : jobs_(jobs) { rebuild(); }

    std::optional<std::size_t> find(const UUID& id) {
        if (stale_) {
            rebuild();
        }
        const auto entry = index_.find(id);
        return entry == index_.end() ? std::nullopt : std::optional(entry->second);
    }
    void append(TransferJob job) {
        // The position is recorded before the job is moved from, while its identifier can still be
        // read.
        index_[job.id] = jobs_.size();
        jobs_.push_back(std::move(job));
    }
    void erase(std::size_t position) {
        jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(position));
        // Later jobs move down by one: after erasing position 1 of three, the last job sits at 1
        // while the index still says 2. The next find rebuilds the index before looking.
        stale_ = true;
    }

private:
    void rebuild() {
        index_.clear();
        for (std::size_t position = 0; position < jobs_.size(); ++position) {
            index_[jobs_[position].id] = position;
        }
        stale_ = false;
    }

    std::vector<TransferJob>& jobs_;
    std::unordered_map<UUID, std::size_t> index_;
    bool stale_ = false;
};

void applyCommit(const Json& commit, TransferQueueSnapshot& snapshot, JobIndex& index);

// One entry: a commit, or several in order.
void applyEntry(const Json& entry, TransferQueueSnapshot& snapshot, JobIndex& index) {
    const Json* commits = entry.is_object() ? json::member(entry, "commits") : nullptr;
    if (!commits) {
        applyCommit(entry, snapshot, index);
        return;
    }
    // A batch has no other members and at least one commit. Batches do not nest, since applyCommit
    // refuses the key "commits".
    if (entry.size() != 1 || !commits->is_array() || commits->empty()) {
        broken();
    }
    for (const Json& commit : *commits) {
        applyCommit(commit, snapshot, index);
    }
}

void applyCommit(const Json& commit, TransferQueueSnapshot& snapshot, JobIndex& index) {
    try {
        json::expectObject(commit, "commit");
        // An unknown key is an error rather than ignored, so that no recorded change is dropped
        // silently.
        for (const auto& [key, value] : commit.items()) {
            if (key != "instances" && key != "jobs" && key != "removed") {
                broken();
            }
        }
        // Removals come before jobs, whatever the order of the keys. With jobs a and b, a commit
        // that removes a and also lists it under jobs leaves b, then a.
        if (const Json* removed = json::member(commit, "removed")) {
            for (const Json& id : json::expectArray(*removed, "removed")) {
                const auto position = index.find(json::decodeUUID(id, "removed"));
                if (!position) {
                    broken();
                }
                index.erase(*position);
            }
        }
        if (const Json* instances = json::member(commit, "instances")) {
            std::vector<ConnectionInstance> decoded;
            for (const Json& instance : json::expectArray(*instances, "instances")) {
                decoded.push_back(connectionInstanceFromJson(instance, "instances"));
            }
            snapshot.instances = std::move(decoded);
        }
        if (const Json* jobs = json::member(commit, "jobs")) {
            for (const Json& value : json::expectArray(*jobs, "jobs")) {
                TransferJob job = transferJobFromJson(value, "jobs");
                if (const auto position = index.find(job.id)) {
                    snapshot.jobs[*position] = std::move(job);
                } else {
                    index.append(std::move(job));
                }
            }
        }
    } catch (const JsonDecodingError&) {
        broken();
    }
}

// Checks the header and tells whether the journal belongs to the queue file with this digest.
bool headerNames(const Json& header, const std::string& snapshotDigest) {
    try {
        json::expectObject(header, "header");
        const std::int64_t version = json::field(header, "version", json::decodeInt64);
        // Tested before the digest, so a newer journal is refused even when it names another queue
        // file.
        if (version > TransferQueueJournal::currentVersion) {
            throw TransferQueueError::unsupportedVersion(version);
        }
        if (version < 1) {
            broken();
        }
        return json::field(header, "snapshot", json::decodeString) == snapshotDigest;
    } catch (const JsonDecodingError&) {
        broken();
    }
}

Json headerFor(const std::string& snapshotDigest) {
    Json header = Json::object();
    header["snapshot"] = snapshotDigest;
    header["version"] = TransferQueueJournal::currentVersion;
    return header;
}

} // namespace

std::string TransferQueueJournal::digestOf(std::string_view contents) {
    return hexString(sha256(contents));
}

// Forgets the earlier state first, so a missing journal or one of another queue file leaves
// current_ false and the next append starts the file afresh.
void TransferQueueJournal::replay(TransferQueueSnapshot& snapshot, const std::string& snapshotDigest) {
    current_ = false;
    length_ = 0;
    fileLength_ = 0;
    commits_ = 0;
    std::string contents;
    try {
        contents = readFile(path_);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) {
            return;
        }
        throw;
    }
    // Counts a torn tail too. With 160 valid bytes and 20 torn ones, fileLength_ is 180 and
    // length_ ends at 160, so the next append cuts the file back to 160.
    fileLength_ = contents.size();

    // Commits are applied to a copy: a journal that turns out broken changes nothing.
    TransferQueueSnapshot replayed = snapshot;
    JobIndex index(replayed.jobs);
    std::size_t position = 0;
    for (;;) {
        // Compact JSON holds no raw line feed, as strings escape it, so the next one found ends
        // the entry.
        const std::size_t end = contents.find('\n', position);
        if (end == std::string::npos) {
            break; // a last entry cut short
        }
        const std::optional<Json> entry =
            entryOf(std::string_view(contents).substr(position, end - position));
        if (!entry) {
            if (end + 1 < contents.size()) {
                broken(); // entries followed it: it was written whole once
            }
            break; // the last entry, written in part
        }
        if (!current_) {
            if (!headerNames(*entry, snapshotDigest)) {
                return; // left by a queue file that has been replaced since
            }
            current_ = true;
        } else {
            applyEntry(*entry, replayed, index);
            // Counts entries, so a batch adds one.
            ++commits_;
        }
        // Moves on only after the entry was accepted, which keeps length_ at the end of the last
        // good one.
        position = end + 1;
        length_ = position;
    }
    snapshot = std::move(replayed);
}

bool TransferQueueJournal::open(bool create) {
    if (file_) {
        return true;
    }
    // Asked before opening, because afterwards O_CREAT hides whether the file is new, and only a
    // new name needs its directory synced.
    const bool existed = std::filesystem::exists(path_);
    if (!existed && !create) {
        fileLength_ = 0;
        return false;
    }
    file_.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!file_) {
        throwSystemError(errno, "open transfer queue journal");
    }
    struct stat status {};
    if (::fstat(file_.get(), &status) != 0) {
        // errno is saved because closing the file may change it. The descriptor is dropped so that
        // a later call does not take the early return with the length still unset.
        const int error = errno;
        file_.reset();
        throwSystemError(error, "read transfer queue journal size");
    }
    fileLength_ = static_cast<std::uint64_t>(status.st_size);
    if (!existed) {
        // The journal's name must outlast a crash before anything in it counts.
        syncDirectory(path_.parent_path().empty() ? std::filesystem::path(".") : path_.parent_path());
    }
    return true;
}

void TransferQueueJournal::truncate(std::uint64_t length) {
    // The largest value, meaning unknown, differs from any real length and so forces the call. The
    // cut itself is not synced here.
    if (fileLength_ != length) {
        fileLength_ = std::numeric_limits<std::uint64_t>::max(); // unknown should this fail
        if (::ftruncate(file_.get(), static_cast<off_t>(length)) != 0) {
            throwSystemError(errno, "truncate transfer queue journal");
        }
        fileLength_ = length;
    }
}

std::size_t TransferQueueJournal::entryLength(std::size_t textLength, std::size_t commits) {
    // The frame is 14 bytes. Three commits of 300 bytes in all make 300 + 14 + 2 commas = 316
    // bytes of text, and 334 with checksum, space and line feed; a single commit of 300 makes 318.
    constexpr std::size_t batchFrame = std::string_view(R"({"commits":[]})").size();
    const std::size_t text = commits > 1 ? textLength + batchFrame + (commits - 1) : textLength;
    return checksumLength + 1 + text + 1;
}

// Expects at least one commit, since replay refuses an empty batch. The result includes the header
// when this call had to write it.
std::size_t TransferQueueJournal::append(const std::vector<std::string>& commits,
                                         const std::string& snapshotDigest) {
    if (!usable_) {
        throw std::logic_error("the transfer queue journal must be restarted after a failed append");
    }
    // Either the end of the valid entries, which drops a torn tail, or 0, which drops everything
    // another queue file left.
    const std::uint64_t base = current_ ? length_ : 0;
    const auto write = [this](std::uint64_t offset, const std::string& bytes) {
        // Truncating does not move the file offset, so it is set before each write.
        if (::lseek(file_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
            throwSystemError(errno, "seek transfer queue journal");
        }
        fileLength_ = std::numeric_limits<std::uint64_t>::max(); // unknown until synced
        writeAll(file_.get(), bytes.data(), bytes.size());
        if (::fdatasync(file_.get()) != 0) {
            throwSystemError(errno, "sync transfer queue journal");
        }
        fileLength_ = offset + bytes.size();
    };
    std::size_t written = 0;
    try {
        open();
        truncate(base);
        if (!current_) {
            // The header reaches the disk before the first commit is written: a damaged entry followed by
            // another is then never one a crash cut short.
            const std::string header = lineOf(json::serialize(headerFor(snapshotDigest)));
            write(0, header);
            written += header.size();
            // Set only once the header is synced, with length_ moved behind it for the commit that
            // follows.
            current_ = true;
            commits_ = 0;
            length_ = header.size();
        }
        std::string text;
        // A lone commit is written bare. Several share one line and one checksum, so after a crash
        // replay sees the whole batch or none of it.
        if (commits.size() == 1) {
            text = commits.front();
        } else {
            text = R"({"commits":[)";
            for (std::size_t i = 0; i < commits.size(); ++i) {
                text += i == 0 ? "" : ",";
                text += commits[i];
            }
            text += "]}";
        }
        const std::string line = lineOf(text);
        write(length_, line);
        written += line.size();
    } catch (...) {
        // What reached the disk is unknown: only a new queue file makes the journal trustworthy again.
        usable_ = false;
        throw;
    }
    ++commits_;
    // write left fileLength_ at the end of the synced entry; only now does that entry count.
    length_ = fileLength_;
    return written;
}

void TransferQueueJournal::syncExisting() {
    // With no file, open returns false and there is nothing to sync.
    if (open(false) && ::fdatasync(file_.get()) != 0) {
        throwSystemError(errno, "sync transfer queue journal");
    }
}

void TransferQueueJournal::restart() noexcept {
    current_ = false;
    length_ = 0;
    commits_ = 0;
    // Appending may resume even if emptying fails below: with current_ false, append cuts the file
    // to 0 before it writes a new header.
    usable_ = true;
    try {
        if (fileLength_ != 0 && open(false)) {
            truncate(0);
        }
    } catch (const std::exception&) {
        // Left as it is, the journal names the queue file before this one; it is emptied before another
        // queue file is written.
    }
}

void TransferQueueJournal::discard() {
    current_ = false;
    length_ = 0;
    commits_ = 0;
    // Stays false until the empty file is synced, so an exception on the way leaves append
    // refusing to write.
    usable_ = false;
    if (fileLength_ != 0 && open(false)) {
        truncate(0);
        if (::fdatasync(file_.get()) != 0) {
            // truncate has already set the length to 0, so without this a repeated discard would
            // take the file for empty and skip the sync that failed.
            fileLength_ = std::numeric_limits<std::uint64_t>::max();
            throwSystemError(errno, "sync transfer queue journal");
        }
    }
    usable_ = true;
}

} // namespace quillmere
