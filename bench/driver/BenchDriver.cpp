// Downloads with the application's engine (TransferEngine: queue saved in a data folder, coordinator,
// download worker, protocol client) and prints what it moved, how long it took and the peak memory of the
// process. It can pause, resume and remove its jobs as a user would, so that those run end to end too.
//
// The password comes from QUILLMERE_BENCH_PASSWORD or --password-file, never from the command line, where
// every user of the machine could read it.

#include "FixedCredentialReader.h"
#include "QuillmereCore/AllocatorTuning.h"
#include "QuillmereCore/ConnectionInstance.h"
#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereCore/Date.h"
#include "QuillmereCore/DescriptorLimit.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/RemoteEntry.h"
#include "QuillmereCore/RemotePath.h"
#include "QuillmereCore/UserDefaults.h"
#ifdef QUILLMERE_BENCH_DRIVER_FTPS
#include "QuillmereFTPS/FTPSConnection.h"
#endif
#include "QuillmereLogging/FileLogWriter.h"
#include "QuillmereLogging/SystemLog.h"
#include "QuillmereSFTP/SFTPConnection.h"
#include "QuillmereTransfers/Job/URL.h"
#include "QuillmereTransfers/Queue/TransferQueueStore.h"
#include "QuillmereTransfers/TransferEngine.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace {

using namespace quillmere;
namespace fs = std::filesystem;

// Printed to standard output for --help and to standard error after a UsageError. It describes by
// hand what parseOptions() accepts, so the two have to be changed together.
constexpr const char* usage =
    "usage: quillmere-bench-driver --data DIR --destination DIR --protocol sftp|ftpsExplicit|ftpsImplicit\n"
    "         --host HOST --port PORT --user USER [--limit N] [--timeout SECONDS]\n"
    "         [--host-key LINE] [--certificate DER-FILE] [--password-file FILE | --key-file FILE]\n"
    "         [--log-folder DIR] [--keep-listing-session] [--drop-caches]\n"
    "         (--file REMOTE | --folder REMOTE | --files REMOTE... | --files-from LIST)\n"
    "The password is read from QUILLMERE_BENCH_PASSWORD unless --password-file is given; with --key-file\n"
    "the SFTP connections sign in with that private key (an OpenSSH key file without a passphrase).\n"
    "--log-folder turns file logging on, one file a day in DIR.\n"
    "--files and --files-from enqueue one job per file, at once; LIST has one remote path a line,\n"
    "optionally followed by a tab and the name to publish it under (else its last component). Their\n"
    "folders are listed first, on a connection of their own, so that each job carries its file's\n"
    "version, as the jobs the application makes from its browser's listings do; listing_seconds tells\n"
    "how long that took. --keep-listing-session keeps that connection open until the run ends, as a\n"
    "connection window's browsing session stays beside the downloads (a server that limits a user's\n"
    "sessions counts it).\n"
    "The time is taken until the last job is published; the queue file and its journal in the data\n"
    "folder are measured too, and so are the back-offs (\"Retry scheduled\") of the jobs.\n"
    "A run may interrupt each job as a user would, with one of:\n"
    "  --pause-at BYTES    pause the job once BYTES of it are durable; once it rests paused, resume it\n"
    "                      (or remove it with --after-pause remove; or, with --after-pause restart, quit\n"
    "                      the engine, start it again over the same data folder and resume the job there)\n"
    "  --remove-at BYTES   remove the job while it runs, once BYTES of it are durable\n"
    "  --remove-queued     remove the job while it is queued, before the engine starts\n"
    "Such a run ends once every job rests (completed, stopped or gone) and succeeds when each one rests as\n"
    "asked: completed after a resume, gone after a removal. After a resume, resume_to_first_byte_seconds\n"
    "tells how long the first new byte of the job took to arrive; --drop-caches empties the page cache\n"
    "(root only) just before the resume, so that whatever the resume reads comes from the disk.\n";

// Marks mistakes of the caller. main() answers them with the usage text and status 2, whereas
// other exceptions give status 1 and just their message.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// How a run interrupts each of its jobs, as a user would from the transfer list.
enum class Interruption {
    // The run then waits for the coordinator's finished set instead of polling the jobs.
    none,
    pauseThenResume,  // --pause-at
    pauseThenRemove,  // --pause-at with --after-pause remove
    pauseThenRestart, // --pause-at with --after-pause restart: a quit, a start, a resume
    removeRunning,    // --remove-at
    removeQueued,     // --remove-queued
};

// What the command line asked for. parseOptions() fills it and checks the combinations, and run()
// takes it as const, so the code behind it can rely on those checks.
struct Options {
    fs::path data;
    fs::path destination;
    ConnectionProtocol protocol = ConnectionProtocol::sftp;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string user;
    // Handed to both the profile and the connection instance; parseOptions() keeps it between 1
    // and 16.
    std::int64_t limit = 1;
    std::int64_t timeoutSeconds = 3600;
    std::optional<std::string> hostKey;
    std::optional<fs::path> certificate;
    std::optional<fs::path> passwordFile;
    std::optional<fs::path> keyFile;
    std::optional<fs::path> logFolder;
    bool keepListingSession = false;
    RemoteEntryKind kind = RemoteEntryKind::file;
    bool manyJobs = false; // --files or --files-from: one job per file
    std::vector<std::string> remotePaths;
    // Filled by --files-from alone. With --file, --folder and --files it stays empty, so it can be
    // shorter than `remotePaths` and the index must be checked before it is read.
    std::vector<std::string> names; // per remote path; empty: its last component
    Interruption interruption = Interruption::none;
    // Stays 0 with --remove-queued, which lets run() report those jobs as due with 0 bytes.
    std::uint64_t interruptAt = 0; // durable bytes of the job
    bool dropCaches = false;       // before a resume
};

// Accepts `text` only if the number takes up all of it: for "12x" stoll() stops after 2 of 3
// characters, so it is refused. A failed conversion leaves `used` at 0, which differs from the
// length of any text but an empty one, and that is why emptiness is tested separately. Both bounds
// are inclusive.
std::int64_t parseInteger(const std::string& text, const std::string& option, std::int64_t low,
                          std::int64_t high) {
    std::size_t used = 0;
    std::int64_t value = 0;
    try {
        value = std::stoll(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || text.empty() || value < low || value > high) {
        throw UsageError(option + " needs a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high));
    }
    return value;
}

ConnectionProtocol parseProtocol(const std::string& text) {
    if (text == "sftp") {
        return ConnectionProtocol::sftp;
    }
    if (text == "ftpsExplicit") {
        return ConnectionProtocol::ftpsExplicit;
    }
    if (text == "ftpsImplicit") {
        return ConnectionProtocol::ftpsImplicit;
    }
    throw UsageError("unknown protocol " + text);
}

// Appends to both lists for each line that is kept, so that a path and its name share an index.
// Blank lines are skipped, and a list without a single path is refused.
void readFileList(const fs::path& list, Options& options) {
    std::istringstream lines(readFile(list));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) {
            continue;
        }
        const auto tab = line.find('\t');
        // Without a tab, find() gives npos and substr() takes the whole line. "/srv/a.bin", a tab
        // and "b.bin" give that path and the name b.bin; the same line without the tab part gives
        // an empty name, which later becomes a.bin.
        options.remotePaths.push_back(line.substr(0, tab));
        options.names.push_back(tab == std::string::npos ? std::string() : line.substr(tab + 1));
    }
    if (options.remotePaths.empty()) {
        throw UsageError("--files-from needs a list of at least one path");
    }
}

// Reads the arguments from left to right and checks rules that involve several options only after
// the loop, so their order on the command line does not matter. Mistakes leave as UsageError.
Options parseOptions(int argc, char** argv) {
    Options options;
    bool haveJobs = false;
    std::string afterPause = "resume";
    // Called before the option's value is read, so a second interruption is refused whatever value
    // follows it.
    const auto interruptWith = [&](Interruption interruption) {
        if (options.interruption != Interruption::none) {
            throw UsageError("give only one of --pause-at, --remove-at and --remove-queued");
        }
        options.interruption = interruption;
    };
    for (int index = 1; index < argc; ++index) {
        const std::string option = argv[index];
        // Moves `index` on to the value it returns, so a branch may call it only once. The next
        // argument is taken as it is, even if it looks like an option.
        const auto value = [&]() -> std::string {
            if (index + 1 >= argc) {
                throw UsageError(option + " needs a value");
            }
            return argv[++index];
        };
        // One source of jobs per run: a second --file, --folder, --files or --files-from is
        // refused, a repeated one as well.
        const auto firstJobs = [&] {
            if (haveJobs) {
                throw UsageError("give only one of --file, --folder and --files");
            }
            haveJobs = true;
        };
        if (option == "--data") {
            options.data = value();
        } else if (option == "--destination") {
            options.destination = value();
        } else if (option == "--protocol") {
            options.protocol = parseProtocol(value());
        } else if (option == "--host") {
            options.host = value();
        } else if (option == "--port") {
            // The range check comes before the cast, so the number fits into 16 bits.
            options.port = static_cast<std::uint16_t>(parseInteger(value(), option, 1, 65535));
        } else if (option == "--user") {
            options.user = value();
        } else if (option == "--limit") {
            options.limit = parseInteger(value(), option, 1, 16);
        } else if (option == "--timeout") {
            options.timeoutSeconds = parseInteger(value(), option, 1, 7 * 24 * 3600);
        } else if (option == "--host-key") {
            options.hostKey = value();
        } else if (option == "--certificate") {
            options.certificate = value();
        } else if (option == "--password-file") {
            options.passwordFile = value();
        } else if (option == "--key-file") {
            options.keyFile = value();
        } else if (option == "--log-folder") {
            options.logFolder = value();
        } else if (option == "--keep-listing-session") {
            options.keepListingSession = true;
        } else if (option == "--file" || option == "--folder") {
            firstJobs();
            options.kind = option == "--file" ? RemoteEntryKind::file : RemoteEntryKind::directory;
            options.remotePaths.push_back(value());
        } else if (option == "--files") {
            firstJobs();
            options.kind = RemoteEntryKind::file;
            options.manyJobs = true;
            // Takes arguments up to the next one that starts with "--". A path that starts that
            // way has to come through --files-from.
            while (index + 1 < argc && std::string(argv[index + 1]).rfind("--", 0) != 0) {
                options.remotePaths.emplace_back(argv[++index]);
            }
            if (options.remotePaths.empty()) {
                throw UsageError("--files needs at least one path");
            }
        } else if (option == "--files-from") {
            firstJobs();
            options.kind = RemoteEntryKind::file;
            options.manyJobs = true;
            readFileList(value(), options);
        } else if (option == "--pause-at") {
            interruptWith(Interruption::pauseThenResume);
            // 0 is allowed and makes the first report of the job the point of interruption, even
            // one of 0 bytes.
            options.interruptAt = parseInteger(value(), option, 0, INT64_MAX);
        } else if (option == "--after-pause") {
            // Only remembered here. It is merged into `interruption` after the loop, since
            // --pause-at may come later on the command line.
            afterPause = value();
            if (afterPause != "resume" && afterPause != "remove" && afterPause != "restart") {
                throw UsageError("--after-pause takes resume, remove or restart");
            }
        } else if (option == "--drop-caches") {
            options.dropCaches = true;
        } else if (option == "--remove-at") {
            interruptWith(Interruption::removeRunning);
            options.interruptAt = parseInteger(value(), option, 0, INT64_MAX);
        } else if (option == "--remove-queued") {
            interruptWith(Interruption::removeQueued);
        } else if (option == "--help" || option == "-h") {
            std::cout << usage;
            std::exit(0);
        } else {
            throw UsageError("unknown option " + option);
        }
    }
    // The port may be left out; the profile is then made without one.
    if (options.data.empty() || options.destination.empty() || options.host.empty() || options.user.empty() ||
        !haveJobs) {
        throw UsageError(
            "--data, --destination, --host, --user and one of --file, --folder, --files are needed");
    }
    // Only runs with one job per file open a listing session, so otherwise there would be nothing
    // to keep.
    if (options.keepListingSession && !options.manyJobs) {
        throw UsageError("--keep-listing-session needs --files or --files-from");
    }
    if (options.keyFile && (options.passwordFile || options.protocol != ConnectionProtocol::sftp)) {
        throw UsageError("--key-file is for SFTP, instead of a password");
    }
    // "resume" is what --pause-at does anyway, so it is accepted even without --pause-at; the
    // other two need it.
    if (afterPause != "resume") {
        if (options.interruption != Interruption::pauseThenResume) {
            throw UsageError("--after-pause needs --pause-at");
        }
        options.interruption =
            afterPause == "remove" ? Interruption::pauseThenRemove : Interruption::pauseThenRestart;
        // A restart replaces the whole engine while interruptJobs() still holds a reference to the
        // old coordinator. With a single job its loop ends right after the resume and does not use
        // that reference again; a second job would.
        if (options.interruption == Interruption::pauseThenRestart && options.remotePaths.size() != 1) {
            throw UsageError("--after-pause restart takes one job");
        }
    }
    return options;
}

// The file wins over the environment variable. Trailing line ends are cut from the file's text, so
// "secret" followed by a carriage return and a newline gives "secret", while blanks stay part of
// the password. The variable is taken unchanged.
std::string readPassword(const Options& options) {
    if (options.passwordFile) {
        std::string text = readFile(*options.passwordFile);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        return text;
    }
    const char* environment = std::getenv("QUILLMERE_BENCH_PASSWORD");
    if (environment == nullptr) {
        throw UsageError("set QUILLMERE_BENCH_PASSWORD or give --password-file");
    }
    return environment;
}

// The private key of --key-file, else the password.
ConnectionCredential readCredential(const Options& options) {
    if (!options.keyFile) {
        return ConnectionCredential::password(readPassword(options));
    }
    const std::string key = readFile(*options.keyFile);
    // The bytes go over as they were read; unlike a password file, the key file keeps its final
    // newline.
    return ConnectionCredential::privateKey(Bytes(key.begin(), key.end()));
}

// Trailing slashes are dropped first, so "/srv/data/" gives "data". A path without a slash is
// returned whole, and "/" alone gives an empty name.
std::string lastComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The version of each file as its folder's listing gives it, each folder listed once through a session of
// its own, as the application's browser lists a folder before the user downloads from it. A path that the
// listing shows as something other than a file is refused: a file job of a folder never completes (its
// reads fail, and the engine retries them), so the run would only wait for its timeout. The session is
// closed unless `kept` takes it.
std::map<std::string, RemoteFileVersion> listedVersions(const RemoteConnector& connect,
                                                        const ConnectionProfile& profile,
                                                        const std::vector<std::string>& paths,
                                                        std::shared_ptr<RemoteSession>* kept = nullptr) {
    std::map<std::string, RemoteFileVersion> versions;
    // A set, so that a hundred files of one folder cost one listing and not a hundred.
    std::set<std::string> folders;
    const std::set<std::string> requested(paths.begin(), paths.end());
    for (const std::string& path : paths) {
        folders.insert(RemotePath::parent(path));
    }
    const std::shared_ptr<RemoteSession> session = connect(profile, {});
    for (const std::string& folder : folders) {
        for (const RemoteEntry& entry : session->listDirectory(folder)) {
            // Only a requested path is refused; other folders and links in the same listing do not
            // matter.
            if (entry.kind != RemoteEntryKind::file && requested.contains(entry.path)) {
                throw UsageError("--files and --files-from take files, one job each; " + entry.path +
                                 " is a " + std::string(rawValue(entry.kind)) +
                                 " (download a folder with --folder)");
            }
            // Versions are kept for all entries that have one, requested or not, and run() picks
            // out its own by path. A requested path that no listing shows has no entry here, and
            // its job is then made without a version.
            if (const std::optional<RemoteFileVersion> version = entry.fileVersion()) {
                versions.emplace(entry.path, *version);
            }
        }
    }
    // With `kept`, the caller takes over the session and has to close it; run() does so after the
    // engine has shut down.
    if (kept != nullptr) {
        *kept = session;
    } else {
        session->close();
    }
    return versions;
}

// Counts the engine's records of jobs backing off and hands every record on to the journal, as the
// application's system log does.
class BackOffCount final : public SystemLog {
public:
    void write(LogLevel level, std::string_view category, std::string_view line,
               const std::source_location& location) override {
        // Recognises a back-off by its wording, so this text and the engine's log line must stay
        // the same. The lock covers the counter alone and is released before the journal is
        // written.
        if (line.find("Retry scheduled") != std::string_view::npos) {
            std::lock_guard lock(mutex_);
            ++count_;
        }
        journal_.write(level, category, line, location);
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    JournalSystemLog journal_;
    mutable std::mutex mutex_;
    std::size_t count_ = 0;
};

// The real worker, noting when each attempt published its download and telling `durable` of every report.
class TimedWorker final : public TransferWorker {
public:
    using DurableBytes = std::function<void(const UUID& jobID, std::uint64_t bytes)>;

    TimedWorker(std::shared_ptr<TransferWorker> inner, DurableBytes durable)
        : inner_(std::move(inner)), durable_(std::move(durable)) {}

    // Passes the attempt through to the inner worker and listens in on its progress. `tapped`
    // refers to this call's arguments, so it is valid only until the call returns.
    DownloadResult run(const TransferJob& job, const ConnectionProfile& profile,
                       const DownloadProgressHandler& progress, std::stop_token stop) override {
        const DownloadProgressHandler tapped = [&](const DownloadProgress& report) {
            // The order matters: the time of a new byte is taken before the engine spends time on
            // the report, and the engine has dealt with the report before the job can become due
            // for an interruption.
            noteNewBytes(report);
            progress(report);
            if (durable_) {
                durable_(job.id, report.durableBytes);
            }
        };
        // An attempt that was paused, stopped or failed leaves with an exception and skips the
        // lines below, so only attempts that returned a result count as a publication.
        DownloadResult result = inner_->run(job, profile, tapped, std::move(stop));
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        // `now` is taken before the lock, so of two attempts that finish together the earlier one
        // may get here last; the maximum keeps the later time.
        lastPublished_ = std::max(lastPublished_.value_or(now), now);
        return result;
    }
    std::optional<std::chrono::steady_clock::time_point> lastPublished() const {
        std::lock_guard lock(mutex_);
        return lastPublished_;
    }
    // From now on, watches for the first report of more than `kept` bytes received: a byte the resumed
    // attempt got from the server.
    void watchForBytesBeyond(std::uint64_t kept) {
        std::lock_guard lock(mutex_);
        beyond_ = kept;
        // Forgets the byte seen in an earlier watch, because noteNewBytes() records a time only
        // while none is stored.
        firstNewByte_.reset();
    }
    std::optional<std::chrono::steady_clock::time_point> firstNewByte() const {
        std::lock_guard lock(mutex_);
        return firstNewByte_;
    }

private:
    // The received count may be missing or lie behind the durable one, so the larger of the two is
    // used. With 1,000 bytes kept, a report of 1,000 is nothing new and one of 1,400 sets the
    // time; later reports leave it alone. Before watchForBytesBeyond() was called nothing is
    // recorded.
    void noteNewBytes(const DownloadProgress& report) {
        const std::uint64_t received = std::max(report.receivedBytes.value_or(0), report.durableBytes);
        std::lock_guard lock(mutex_);
        if (beyond_ && received > *beyond_ && !firstNewByte_) {
            firstNewByte_ = std::chrono::steady_clock::now();
        }
    }

    std::shared_ptr<TransferWorker> inner_;
    DurableBytes durable_;
    mutable std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> lastPublished_;
    // Empty until a resume is about to happen; that is what switches the watch on.
    std::optional<std::uint64_t> beyond_;
    std::optional<std::chrono::steady_clock::time_point> firstNewByte_;
};

// The jobs whose durable bytes reached the point where the run interrupts them, each once, in the order they
// reached it. Attempts report on their own threads; the run's thread takes the jobs and interrupts them, as
// a user's click reaches the engine from outside an attempt.
class DueInterruptions {
public:
    explicit DueInterruptions(std::uint64_t at) : at_(at) {}

    // With the point at 1,000,000 bytes, a report of 900,000 is ignored, one of 1,048,576 makes
    // the job due, and later ones are ignored because insert() finds the id already there. So a
    // resumed job that goes on past the point is not interrupted a second time.
    void report(const UUID& jobID, std::uint64_t durableBytes) {
        {
            std::lock_guard lock(mutex_);
            if (durableBytes < at_ || !reached_.insert(jobID).second) {
                return;
            }
            due_.push_back(jobID);
        }
        // Sent after the lock is released, so the woken thread does not run into it at once.
        changed_.notify_all();
    }
    // The next job due, or nullopt when none came before `deadline`.
    std::optional<UUID> next(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        // The condition is tested before the deadline counts, so a job that is already due is
        // handed out even when the deadline has passed.
        if (!changed_.wait_until(lock, deadline, [&] { return !due_.empty(); })) {
            return std::nullopt;
        }
        const UUID jobID = due_.front();
        due_.erase(due_.begin());
        return jobID;
    }

private:
    const std::uint64_t at_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Ids stay here for good, while `due_` loses them as they are taken.
    std::unordered_set<UUID> reached_;
    std::vector<UUID> due_;
};

// Taken of the destination before and after a run; the difference is what the run moved.
struct Tally {
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
};

// Regular files under `folder`, not following links; the engine's own work names (hidden staging folders,
// unfinished payloads) are skipped.
Tally tally(const fs::path& folder) {
    Tally result;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (name.rfind(".quillmere-", 0) == 0 || name.ends_with(".partial")) {
            if (it->is_directory(ignored)) {
                // Leaving out the folder's own entry is not enough: without this the iterator
                // would go into it and count the files it holds.
                it.disable_recursion_pending();
            }
            continue;
        }
        // is_regular_file() follows a link to its target, so a link to a file needs the second
        // test to be left out.
        if (it->is_regular_file(ignored) && !it->is_symlink(ignored)) {
            ++result.files;
            result.bytes += it->file_size();
        }
    }
    return result;
}

// Every record of the engine from here on goes to the day's file in `folder` too, so that a failed run
// leaves something to read.
void logToFolder(const fs::path& folder) {
    // The writer is shared, so setting it up here also covers what is logged elsewhere through it.
    // run() therefore does this before anything else.
    const std::shared_ptr<FileLogWriter> writer = FileLogWriter::shared();
    writer->configure(FileLogWriterConfiguration{fs::absolute(folder),
                                                 std::make_shared<InMemoryUserDefaults>(), std::nullopt});
    writer->setEnabled(true);
}

// How the jobs of a run ended.
struct JobEnds {
    std::vector<TransferJob> completed;
    std::vector<TransferJob> stopped;
    // A count is all there is, because a job that is gone from the queue has no record left to
    // copy.
    std::size_t removed = 0;
};

// Waits until every job rests (completed, stopped or gone from the queue) and tells how each ended; nullopt
// when one still moves at `deadline`.
std::optional<JobEnds> waitForRest(const TransferQueue& queue, const std::vector<UUID>& jobIDs,
                                   std::chrono::steady_clock::time_point deadline) {
    // Looks at the queue every 20 ms, so the end is noticed up to about that much late. The speed
    // figures do not suffer, as they use the worker's own time of the last publication.
    constexpr auto pollInterval = std::chrono::milliseconds(20);
    for (;;) {
        // Starts from nothing on each pass, or jobs that already rest would be counted again every
        // 20 ms.
        JobEnds ends;
        bool resting = true;
        for (const UUID& jobID : jobIDs) {
            // An id that the queue no longer knows counts as removed, whoever removed it.
            const std::optional<TransferJob> job = queue.job(jobID);
            if (!job) {
                ++ends.removed;
            } else if (job->state.is(TransferState::Case::completed)) {
                ends.completed.push_back(*job);
            } else if (job->state.is(TransferState::Case::needsAttention)) {
                ends.stopped.push_back(*job);
            } else {
                // Any other state counts as moving, paused included. A job that is left paused
                // therefore holds the wait until the deadline.
                resting = false;
            }
        }
        if (resting) {
            return ends;
        }
        // Tested after a full pass, so the jobs are looked at once even if the deadline has
        // already gone by.
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(pollInterval);
    }
}

// Waits until the job rests paused; false when it does not by `deadline` or rests otherwise.
bool waitUntilPaused(const TransferQueue& queue, const UUID& jobID,
                     std::chrono::steady_clock::time_point deadline) {
    constexpr auto pollInterval = std::chrono::milliseconds(5);
    for (;;) {
        const std::optional<TransferJob> job = queue.job(jobID);
        // Waits only while the job is in the pausing state. Gone, completed or still running all
        // end the wait at once with false, so this may be called only after pause() has returned
        // and taken the job out of its running state.
        if (!job || !job->state.is(TransferState::Case::pausing)) {
            return job && job->state.is(TransferState::Case::paused);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(pollInterval);
    }
}

// Empties the page cache, so that what a resume reads comes from the disk. Needs root.
void dropPageCache() {
    ::sync();
    // Linux drops only clean pages, so the sync has to come first or data not yet written would
    // stay cached. The 3 asks for directory entries and inodes to go as well as file contents.
    std::ofstream drop("/proc/sys/vm/drop_caches");
    drop << "3\n";
    // The stream holds the text back until it is flushed; without this a refused write would not
    // show in the test below.
    drop.flush();
    if (!drop) {
        throw std::runtime_error("--drop-caches: cannot write /proc/sys/vm/drop_caches (root only)");
    }
}

// Interrupts every job once it is due, as `interruption` says; `resume` resumes a paused job. Returns false,
// having said why, when an operation failed or a job did not come to be interrupted by `deadline` (it ended
// first).
bool interruptJobs(TransferCoordinator& coordinator, DueInterruptions& due, Interruption interruption,
                   const std::vector<UUID>& jobIDs, std::chrono::steady_clock::time_point deadline,
                   const std::function<void(const UUID&)>& resume) {
    // Holds the jobs still to be interrupted; the loop takes them in the order in which they come
    // due, not in the order of `jobIDs`. It works on one job at a time, so while one is settling
    // into its pause, others that come due have to wait.
    std::unordered_set<UUID> waiting(jobIDs.begin(), jobIDs.end());
    while (!waiting.empty()) {
        const std::optional<UUID> jobID = due.next(deadline);
        if (!jobID) {
            // Jobs that complete before they reach the point never come due, so this shows up only
            // when the deadline passes.
            std::cerr << waiting.size() << " job(s) ended or timed out before they were interrupted\n";
            return false;
        }
        waiting.erase(*jobID);
        try {
            if (interruption == Interruption::removeRunning || interruption == Interruption::removeQueued) {
                coordinator.remove(*jobID);
                continue;
            }
            coordinator.pause(*jobID);
            // The job must rest before the next step, so that a resume or removal meets a paused
            // job and not an attempt that is still winding down.
            if (!waitUntilPaused(coordinator.queue(), *jobID, deadline)) {
                std::cerr << "job " << jobID->uuidString() << " did not rest paused\n";
                return false;
            }
            if (interruption == Interruption::pauseThenRemove) {
                coordinator.remove(*jobID);
            } else {
                resume(*jobID);
            }
        } catch (const std::exception& error) {
            std::cerr << "interrupting job " << jobID->uuidString() << " failed: " << error.what() << "\n";
            return false;
        }
    }
    return true;
}

// The application's engine over the queue in `data`, with the worker watched for the time of the last
// publication, for the first new byte after a resume and, where `due` is given, for the jobs due to be
// interrupted.
struct WatchedEngine {
    // The store and the worker are kept beside the engine because run() reads figures from both at
    // the end. `engine` is declared last and so is destroyed first.
    std::shared_ptr<JSONTransferQueueStore> store;
    std::shared_ptr<TimedWorker> worker;
    TransferEngine engine;
};

std::unique_ptr<WatchedEngine> assembleEngine(const fs::path& data, const RemoteConnector& connector,
                                              const std::shared_ptr<BackOffCount>& backOffs,
                                              DueInterruptions* due) {
    auto watched = std::make_unique<WatchedEngine>();
    watched->store = std::make_shared<JSONTransferQueueStore>(data / "transfers.json");
    TransferEngineSettings settings;
    settings.store = watched->store;
    settings.connect = connector;
    // The caller keeps one counter for all its engines, so back-offs before and after a restart
    // add up.
    settings.systemLog = backOffs;
    // Captures the local `watched` by reference, so it may be called only while this function
    // runs, that is, from within assemble(). It also stores the wrapped worker, which run() then
    // asks for its times.
    settings.wrapWorker = [&watched, due](std::shared_ptr<TransferWorker> inner) {
        TimedWorker::DurableBytes durable;
        if (due != nullptr) {
            // Keeps the bare pointer, so `due` has to outlive the engine. With a null `due` the
            // callback stays empty and TimedWorker skips it.
            durable = [due](const UUID& jobID, std::uint64_t bytes) {
                due->report(jobID, bytes);
            };
        }
        watched->worker = std::make_shared<TimedWorker>(std::move(inner), std::move(durable));
        return watched->worker;
    };
    watched->engine = TransferEngine::assemble(std::move(settings));
    return watched;
}

// Carries out one run from start to end: sets up the profile and engine, lists and enqueues,
// interrupts if asked, waits for rest, then prints the figures. It returns 0 only if each job
// ended as the options asked, and 1 otherwise, a timeout included.
int run(const Options& options) {
    if (options.logFolder) {
        logToFolder(*options.logFolder);
    }
    // Read before any folder is created, so a missing password leaves nothing behind in the data
    // folder or the destination.
    ConnectionCredential credential = readCredential(options);
    fs::create_directories(options.data);
    fs::create_directories(options.destination);
    // canonical() fails on a path that does not exist, so the folder has to be created first.
    const fs::path destination = fs::canonical(options.destination);
    // Files already in the destination must not count as moved by this run.
    const Tally before = tally(destination);

    const UUID credentialID = UUID::random();
    ConnectionProfile profile = ConnectionProfile::make(
        UUID::random(), "Benchmark", options.host, options.port, options.user, options.protocol,
        options.keyFile ? AuthenticationMethod::privateKey : AuthenticationMethod::password, credentialID,
        ".", options.limit, options.hostKey);
    // The approval is bound to this profile, so it can be made only once the profile exists.
    if (options.certificate) {
        const std::string der = readFile(*options.certificate);
        profile.tlsCertificateApprovals.push_back(
            TLSCertificateApproval::forProfile(Bytes(der.begin(), der.end()), profile, Date::now()));
    }
    // Made from a copy of the finished profile; a certificate added to `profile` after this line
    // would not reach the jobs.
    const ConnectionInstance instance(UUID::random(), profile, options.limit);

    auto credentials = std::make_shared<bench::FixedCredentialReader>(std::move(credential));
#ifdef QUILLMERE_BENCH_DRIVER_FTPS
    const RemoteConnector connector = options.protocol == ConnectionProtocol::sftp
                                          ? SFTPConnection::connector(credentials)
                                          : FTPSConnection::connector(credentials);
#else
    if (options.protocol != ConnectionProtocol::sftp) {
        throw UsageError("this build has no FTPS client: configure with -DQUILLMERE_BENCH_DRIVER_FTPS=ON");
    }
    const RemoteConnector connector = SFTPConnection::connector(credentials);
#endif

    const bool interruptsAttempts =
        options.interruption != Interruption::none && options.interruption != Interruption::removeQueued;
    // Declared before `watched` and so destroyed after it, because the engine's worker reports
    // into it through a pointer.
    DueInterruptions due(options.interruptAt);
    const auto backOffs = std::make_shared<BackOffCount>();
    std::unique_ptr<WatchedEngine> watched =
        assembleEngine(options.data, connector, backOffs, interruptsAttempts ? &due : nullptr);
    watched->engine.queue->addInstance(instance);

    // The engine runs before the jobs arrive, as in the application, where a download is added to a queue
    // that is already running: the first jobs start while the staging folders of the others are prepared.
    // Jobs to be removed while queued are removed before it starts.
    if (options.interruption != Interruption::removeQueued) {
        watched->engine.coordinator->start(false);
    }
    // Both the measured time and the timeout start here, before the listing, so a slow listing
    // uses up part of each.
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + std::chrono::seconds(options.timeoutSeconds);

    std::shared_ptr<RemoteSession> browsing;
    // A single --file or --folder is not listed at all, and its job goes out without a version.
    const std::map<std::string, RemoteFileVersion> versions =
        options.manyJobs ? listedVersions(connector, profile, options.remotePaths,
                                          options.keepListingSession ? &browsing : nullptr)
                         : std::map<std::string, RemoteFileVersion>{};
    const double listingSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::vector<TransferJob> requests;
    for (std::size_t index = 0; index < options.remotePaths.size(); ++index) {
        const std::string& remotePath = options.remotePaths[index];
        // The bounds check comes first because `names` is empty unless the paths came from a list
        // file.
        const std::string name = index < options.names.size() && !options.names[index].empty()
                                     ? options.names[index]
                                     : lastComponent(remotePath);
        const auto version = versions.find(remotePath);
        requests.push_back(TransferJob::make(
            instance.id, remotePath,
            DownloadDestination{URL::fileURL(destination.string(), true), std::nullopt, name},
            version == versions.end() ? std::optional<RemoteFileVersion>() : std::optional(version->second),
            options.kind));
    }
    // One call for all the jobs. The ids it returns are what the interruptions and the final count
    // go by.
    const std::vector<UUID> jobIDs = watched->engine.coordinator->enqueue(requests);

    // A resume, in this engine or (after --after-pause restart) in one started again: from here on the
    // first byte beyond what the pause kept is watched for.
    std::optional<std::chrono::steady_clock::time_point> resumed;
    // Works through `watched` and not through a fixed engine, so the same code serves the old
    // engine and the one that replaces it.
    const auto resume = [&](const UUID& jobID) {
        if (options.interruption == Interruption::pauseThenRestart) {
            // The old engine must be shut down and gone before another one opens the same queue
            // file. The new one gets no `due`, since its single job has already been interrupted.
            watched->engine.coordinator->shutdown();
            watched.reset();
            watched = assembleEngine(options.data, connector, backOffs, nullptr);
            watched->engine.coordinator->start(false);
        }
        // Read while the job still rests, because the count grows again as soon as it is resumed.
        const std::optional<TransferJob> paused = watched->engine.queue->job(jobID);
        if (options.dropCaches) {
            dropPageCache();
        }
        // The watch and the clock are set before resume(), or a quick first byte could arrive
        // unnoticed. Emptying the caches comes earlier still and stays out of the measured time.
        watched->worker->watchForBytesBeyond(paused ? paused->durableByteCount : 0);
        resumed = std::chrono::steady_clock::now();
        watched->engine.coordinator->resume(jobID);
    };

    std::optional<JobEnds> ends;
    bool interruptedAsAsked = true;
    if (options.interruption == Interruption::none) {
        // Waits for no longer than what is left until the deadline. If nothing comes by then,
        // `ends` stays empty and the run is reported as timed out.
        if (auto finished =
                watched->engine.coordinator->finished().take(deadline - std::chrono::steady_clock::now())) {
            ends = JobEnds{std::move(finished->completed), std::move(finished->stopped), 0};
        }
    } else {
        // The engine has not been started, so no attempt will report these jobs; they are made due
        // by hand. The point of interruption is 0 here, which 0 bytes satisfy.
        if (options.interruption == Interruption::removeQueued) {
            for (const UUID& jobID : jobIDs) {
                due.report(jobID, 0);
            }
        }
        interruptedAsAsked =
            interruptJobs(*watched->engine.coordinator, due, options.interruption, jobIDs, deadline, resume);
        // Waits even when an interruption failed, so that the figures and the reasons of stopped
        // jobs are still printed. interruptedAsAsked makes the run fail all the same.
        ends = waitForRest(*watched->engine.queue, jobIDs, deadline);
    }
    const auto announced = std::chrono::steady_clock::now();
    // Ends the clock at the last publication and not at its announcement, which can come up to a
    // poll interval later. Without any publication, as when all jobs were removed, the
    // announcement is used.
    const double seconds =
        std::chrono::duration<double>(watched->worker->lastPublished().value_or(announced) - started).count();
    const std::optional<std::chrono::steady_clock::time_point> firstNewByte = watched->worker->firstNewByte();
    watched->engine.coordinator->shutdown();
    // Closed only now, so that it took up one of the user's sessions during all the downloads.
    if (browsing) {
        browsing->close();
    }
    std::error_code ignored;
    // A missing queue file sets `ignored` and is printed as 0 bytes below.
    const auto queueFileBytes = fs::file_size(watched->store->path(), ignored);

    if (!ends) {
        std::cerr << "timed out after " << options.timeoutSeconds << " s\n";
        return 1;
    }
    for (const TransferJob& job : ends->stopped) {
        std::cerr << "stopped: " << job.remotePath << ": " << job.statusDetail.value_or("(no detail)")
                  << "\n";
    }
    const Tally after = tally(destination);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // The subtraction is unsigned, so it is capped: if the folder held 500 bytes before and 300
    // after, the result is 0 and not a huge number.
    const std::uint64_t bytes = after.bytes - std::min(after.bytes, before.bytes);
    const std::uint64_t files = after.files - std::min(after.files, before.files);
    std::printf("bytes %llu\nfiles %llu\nseconds %.3f\npeak_rss_kib %ld\njobs_completed %zu\njobs_stopped "
                "%zu\njobs_removed %zu\n",
                static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(files), seconds,
                usage.ru_maxrss, ends->completed.size(), ends->stopped.size(), ends->removed);
    // Guards the two divisions; without a measurable time the rates are left out.
    if (seconds > 0) {
        std::printf("mib_per_second %.1f\nfiles_per_second %.1f\n", bytes / seconds / (1024.0 * 1024.0),
                    files / seconds);
    }
    if (options.manyJobs) {
        std::printf("listing_seconds %.3f\n", listingSeconds);
    }
    std::printf("back_offs %zu\n", backOffs->count());
    // Needs both times: a resumed job that had nothing left to fetch never shows a new byte, and
    // the line is then left out.
    if (resumed && firstNewByte) {
        std::printf("resume_to_first_byte_seconds %.3f\n",
                    std::chrono::duration<double>(*firstNewByte - *resumed).count());
    }
    std::printf("seconds_to_finished_set %.3f\ndata_bytes_written %llu\nqueue_file_bytes %llu\n",
                std::chrono::duration<double>(announced - started).count(),
                static_cast<unsigned long long>(watched->store->bytesWritten()),
                static_cast<unsigned long long>(ignored ? 0 : queueFileBytes));
    const bool removals = options.interruption == Interruption::pauseThenRemove ||
                          options.interruption == Interruption::removeRunning ||
                          options.interruption == Interruption::removeQueued;
    // With 3 jobs to be removed, all 3 must be gone, and one that completed first makes the run
    // fail. Without removals, none may be stopped or missing; as waitForRest() knows no other
    // ends, the jobs are then all completed.
    const bool restedAsAsked =
        removals ? ends->removed == jobIDs.size() : ends->stopped.empty() && ends->removed == 0;
    return interruptedAsAsked && restedAsAsked ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    // Both calls act on the whole process and come first, before the engine opens connections or
    // files.
    tuneAllocatorForTransfers();
    raiseDescriptorLimit();
    try {
        // Parsing is inside the try as well. A UsageError can also come from run(), for instance
        // for a missing password, and is answered in the same way.
        return run(parseOptions(argc, argv));
    } catch (const UsageError& error) {
        std::cerr << error.what() << "\n" << usage;
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "error: " << error.what() << "\n";
        return 1;
    }
}
