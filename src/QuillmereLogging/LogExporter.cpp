/*
 * Exports the log entries of a time range as a ZIP archive, working in a temporary folder.
 * exportLogs takes a snapshot of the logs, filters each file line by line into a second folder,
 * adds the report and packs that folder. The order matters: the filter's line count decides
 * whether there is anything to export before a report or archive is made. Failures travel as
 * exceptions, and scope-bound owners clean up the folder, descriptors and unfinished archive on
 * the way out.
 */
#include "QuillmereLogging/LogExporter.h"

#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/FileDescriptor.h"
#include "QuillmereCore/Unicode.h"
#include "QuillmereLogging/FileLogWriter.h"
#include "QuillmereLogging/LogFiles.h"
#include "QuillmereLogging/LogMessageText.h"
#include "QuillmereLogging/LogTimestamp.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace quillmere {

namespace {

// The date takes 10 characters, the space 1, the time with microseconds 15 and the offset 5, which
// makes 31.
constexpr std::size_t timestampLength = 31;

// Removes a folder and everything in it when it goes out of scope; errors are ignored.
class RemovedFolder {
public:
    explicit RemovedFolder(std::filesystem::path path) : path_(std::move(path)) {}
    ~RemovedFolder() {
        std::error_code ignored;
        // The error_code overload reports file system errors through its argument; throwing them
        // from a destructor during unwinding would end the program.
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would delete the folder while the other object still relies on it.
    RemovedFolder(const RemovedFolder&) = delete;
    RemovedFolder& operator=(const RemovedFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

bool isUpperLetter(char character) {
    return character >= 'A' && character <= 'Z';
}

// Kept lines are gathered and written in large pieces.
class LineWriter {
public:
    // The descriptor is borrowed: the caller keeps it open and closes it. There is no flush on
    // destruction, so the caller must call drain() after the last add().
    explicit LineWriter(int fd) : fd_(fd) {}
    void add(std::string_view line) {
        buffer_ += line;
        buffer_ += '\n';
        if (buffer_.size() >= LogExporter::chunkSize) {
            drain();
        }
    }
    void drain() {
        writeAll(fd_, buffer_.data(), buffer_.size());
        buffer_.clear();
    }

private:
    int fd_;
    std::string buffer_;
};

// Returns the number of entries of `range` copied from `sourceFile` to `targetFile`.
std::int64_t filterFile(const std::filesystem::path& sourceFile, const std::filesystem::path& targetFile,
                        const LogTimeRange& range, std::stop_token stop) {
    // O_EXCL makes an existing file of that name an error, so entries are never mixed into older
    // contents.
    FileDescriptor target(::open(targetFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!target) {
        throwSystemError(errno, "create filtered log file");
    }
    FileDescriptor source(::open(sourceFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source) {
        throwSystemError(errno, "open log file");
    }
    // Without a start every entry up to the end counts.
    const std::int64_t start =
        range.start() ? logMicroseconds(*range.start()) : std::numeric_limits<std::int64_t>::min();
    // Both bounds are compared as whole microseconds, the precision of the log's timestamps, and
    // an entry exactly on either bound is kept.
    const std::int64_t end = logMicroseconds(range.end());

    LineWriter writer(target.get());
    std::int64_t kept = 0;
    std::string buffer;
    std::vector<char> chunk(LogExporter::chunkSize);
    for (;;) {
        const ssize_t count = ::read(source.get(), chunk.data(), chunk.size());
        if (count < 0) {
            // A signal interrupted the read before it delivered data, so it is simply tried again.
            if (errno == EINTR) {
                continue;
            }
            throwSystemError(errno, "read log file");
        }
        if (count == 0) {
            break;
        }
        throwIfCancelled(stop);
        // The buffer may already hold the start of a line cut off by the previous chunk. If one
        // read ends in "[INFO] [ne" and the next begins with "t] ", the line is whole again here.
        buffer.append(chunk.data(), static_cast<std::size_t>(count));
        std::size_t lineStart = 0;
        for (std::size_t lineEnd = buffer.find('\n'); lineEnd != std::string::npos;
             lineEnd = buffer.find('\n', lineStart)) {
            // This view points into the buffer, so it must not be used after the erase below or
            // the next append.
            const std::string_view line(buffer.data() + lineStart, lineEnd - lineStart);
            lineStart = lineEnd + 1;
            const auto time = LogExporter::entryTime(line);
            if (!time) {
                continue;
            }
            const std::int64_t microseconds = logMicroseconds(*time);
            if (microseconds > end || microseconds < start) {
                continue;
            }
            // Lines written before every character that can act on a terminal was escaped may still hold
            // some raw; the archive holds them escaped, as a line written now would be.
            writer.add(logLineInWrittenForm(line));
            kept += 1;
        }
        // Drops the lines already handled in one go and keeps the unfinished tail for the next
        // read.
        buffer.erase(0, lineStart);
        // Only the tail is measured, so at most 65,536 kept bytes plus a chunk of 65,536 are held
        // at once. A tail of exactly the limit still passes.
        if (buffer.size() > LogExporter::unfinishedLineLimit) {
            throw LogExportError(LogExportError::Case::invalidRecord);
        }
    }
    // Writes the remainder that never reached chunkSize; without it a short file would come out
    // empty.
    writer.drain();
    // Closed by hand because close can report a delayed write error. Ownership is released first
    // so that the descriptor is not closed a second time.
    if (::close(target.release()) != 0) {
        throwSystemError(errno, "close filtered log file");
    }
    // The file was created before it was known whether any line would match, so an empty one is
    // removed again.
    if (kept == 0 && ::unlink(targetFile.c_str()) != 0) {
        throwSystemError(errno, "delete empty filtered log file");
    }
    return kept;
}

// Frees an archive that was not closed successfully, dropping its pending changes.
struct ZipDiscarder {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

// The message belongs to the archive, so it is copied into the exception before unwinding discards
// the archive.
[[noreturn]] void throwArchiveError(zip_t* archive) {
    throw LogExportError(LogExportError::Case::archiveUnavailable, zip_strerror(archive));
}

} // namespace

// Walks the line once with a moving position. In "[INFO] [net] " the level ends at 5, the category
// runs from 8 to 11 and the timestamp starts at 13, so the space after it must be at 44 and the
// line needs at least 45 bytes.
std::optional<Date> LogExporter::entryTime(std::string_view line) {
    std::size_t position = 0;
    if (line.empty() || line[position++] != '[') {
        return std::nullopt;
    }
    const std::size_t levelStart = position;
    while (position < line.size() && isUpperLetter(line[position])) {
        ++position;
    }
    // The position never passes the line's end, so substr cannot throw; a line that is too short
    // yields a shorter piece that fails the comparison.
    if (position == levelStart || line.substr(position, 3) != "] [") {
        return std::nullopt;
    }
    position += 3;
    const std::size_t categoryStart = position;
    while (position < line.size() && line[position] != ']' && line[position] != '\r' &&
           line[position] != '\n') {
        ++position;
    }
    if (position == categoryStart || line.substr(position, 2) != "] ") {
        return std::nullopt;
    }
    position += 2;
    // The length test must come first, as it keeps the index after it inside the line.
    if (line.size() < position + timestampLength + 1 || line[position + timestampLength] != ' ') {
        return std::nullopt;
    }
    // Scans the whole line, message included, so it waits until the cheaper checks have passed.
    if (!unicode::isValidUTF8(line)) {
        return std::nullopt;
    }
    return parseLogTimestamp(line.substr(position, timestampLength));
}

// The target folder must already exist. A total of 0 means that no file in the source had a
// matching entry.
std::int64_t LogExporter::filterEntries(const std::filesystem::path& source,
                                        const std::filesystem::path& target, const LogTimeRange& range,
                                        std::stop_token stop) {
    std::int64_t total = 0;
    for (const auto& file : listLogFiles(source)) {
        total += filterFile(file, target / file.filename(), range, stop);
    }
    return total;
}

std::string LogExporter::reportText(const LogTimeRange& range, std::string_view report) {
    std::string text = "Quillmere diagnostic log export\n";
    text += "From: " +
            (range.start() ? formatLogTimestamp(*range.start()) : std::string("first retained entry")) + "\n";
    text += "Through: " + formatLogTimestamp(range.end()) + "\n";
    text += "\n";
    text += report;
    text += "\n";
    return text;
}

void LogExporter::makeArchive(const std::filesystem::path& folder, const std::filesystem::path& destination) {
    // libzip writes a temporary file beside the destination and renames it into place on close.
    int openError = 0;
    std::unique_ptr<zip_t, ZipDiscarder> archive(
        zip_open(destination.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &openError));
    if (!archive) {
        // Without an archive there is no object to ask for the message, so it is built from the
        // code alone. The text is copied before zip_error_fini releases it.
        zip_error_t error;
        zip_error_init_with_code(&error, openError);
        std::string detail = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw LogExportError(LogExportError::Case::archiveUnavailable, detail);
    }
    // The folder path must not end in a separator, since filename() would then be empty and the
    // archive would lose its top-level name.
    const std::string top = folder.filename().string();
    if (zip_dir_add(archive.get(), top.c_str(), ZIP_FL_ENC_UTF_8) < 0) {
        throwArchiveError(archive.get());
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            names.push_back(entry.path().filename().string());
        }
    }
    // Directory iteration has no defined order; sorting gives the same files the same order in
    // each archive.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const std::string path = (folder / name).string();
        // Start 0 and length 0 select the whole file. libzip reads it only in zip_close, so the
        // files must stay in place until then.
        zip_source_t* source = zip_source_file(archive.get(), path.c_str(), 0, 0);
        if (source == nullptr) {
            throwArchiveError(archive.get());
        }
        // On success the archive owns the source; on failure it still belongs to this code and
        // must be freed here.
        if (zip_file_add(archive.get(), (top + "/" + name).c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(source);
            throwArchiveError(archive.get());
        }
    }
    // The data is compressed and written here. A failed close leaves the archive allocated, so the
    // unique_ptr must still own it at this point.
    if (zip_close(archive.get()) != 0) {
        throwArchiveError(archive.get());
    }
    (void)archive.release(); // zip_close freed it
}

LogExportResult LogExporter::exportLogs(FileLogWriter& writer, const LogTimeRange& range,
                                        std::string_view report, const std::filesystem::path& destination,
                                        std::stop_token stop) {
    // Declared before everything that uses the folder, so it is removed on a normal return and on
    // each exception.
    const RemovedFolder work(makeTemporaryDirectory("Quillmere-log-export-"));
    const std::filesystem::path snapshot = work.path() / "snapshot";
    const std::filesystem::path logs = work.path() / archiveFolderName;

    writer.snapshot(snapshot, range.start(), range.end());

    if (::mkdir(logs.c_str(), 0700) != 0) {
        throwSystemError(errno, "create export folder");
    }
    const std::int64_t lineCount = filterEntries(snapshot, logs, range, stop);
    // Tested before the report is written, since the report alone would otherwise produce an
    // archive without entries.
    if (lineCount < 1) {
        throw LogExportError(LogExportError::Case::nothingToExport);
    }
    writeFileAtomically(logs / reportFileName, reportText(range, report));
    // The last point at which a stop request is honoured; makeArchive takes no stop token and runs
    // to its end.
    throwIfCancelled(stop);
    makeArchive(logs, destination);

    struct stat info {};
    if (::stat(destination.c_str(), &info) != 0) {
        throwSystemError(errno, "measure log archive");
    }
    return LogExportResult{destination, lineCount, static_cast<std::int64_t>(info.st_size)};
}

} // namespace quillmere
