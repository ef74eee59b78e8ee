// Reads files through the FTPS client's session and reader, as the download engine does, and prints how
// long it took.
//
//   quillmere-ftps-bench CONNECTION large --path /remote/file [--block BYTES]
//   quillmere-ftps-bench CONNECTION small --folder /remote/folder [--count N]
//   CONNECTION: --host H --port P --user U --certificate server.der [--implicit]
//
// The password comes from the environment variable QM_PASSWORD. "large" reads one file from start to end in
// blocks and keeps nothing; "small" opens, reads and closes the files of a folder one after another.
#include "QuillmereCore/AllocatorTuning.h"
#include "QuillmereCore/ConnectionCredential.h"
#include "QuillmereCore/DiagnosticError.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereFTPS/FTPSConnection.h"
#include "QuillmereFTPS/FTPSReader.h"
#include "QuillmereFTPS/FTPSSession.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numeric>
#include <string>
#include <vector>

using namespace quillmere;
using WallClock = std::chrono::steady_clock;

namespace {

// Elapsed time is read from the steady clock, so a change of the system time during a run can't
// distort a result.
double secondsSince(WallClock::time_point start) {
    return std::chrono::duration<double>(WallClock::now() - start).count();
}

// Exits with status 2, which sets a wrong command line apart from a failed run, where main returns
// 1. Being noreturn, it lets main go on after its checks as if they had passed.
[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: quillmere-ftps-bench --host H --port P --user U --certificate DER [--implicit] "
                 "(large --path P [--block N] | small --folder F [--count N])\n");
    std::exit(2);
}

// The measured time covers opening and closing the file as well as reading it, but not the
// connection, which main times separately.
int readLarge(FTPSSession& session, const std::string& path, std::uint32_t block) {
    const auto start = WallClock::now();
    auto file = session.openFile(path);
    std::uint64_t offset = 0;
    for (;;) {
        // Waiting for each block before asking for the next keeps one read outstanding at a time,
        // so the rate depends on the block size and the round trip.
        const Bytes bytes = file->read(offset, block).get();
        // An empty block marks the end of the file. A block shorter than asked for doesn't, since
        // the offset advances by what really arrived.
        if (bytes.empty()) {
            break;
        }
        offset += bytes.size();
    }
    file->close();
    const double seconds = secondsSince(start);
    // For example, 104,857,600 bytes in 2 seconds are 100 MiB and print as 50.0 MiB/s.
    std::printf("bytes=%llu seconds=%.3f MiB/s=%.1f\n", static_cast<unsigned long long>(offset), seconds,
                static_cast<double>(offset) / (1024.0 * 1024.0) / seconds);
    return 0;
}

int readSmall(FTPSSession& session, const std::string& folder, std::size_t count) {
    std::vector<RemoteEntry> files;
    for (auto& entry : session.listDirectory(folder)) {
        if (entry.kind == RemoteEntryKind::file) {
            files.push_back(std::move(entry));
        }
    }
    // Sorting before the cut makes the choice independent of the order in which the server lists
    // the folder, so repeated runs over an unchanged folder read the same files.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    files.resize(std::min(files.size(), count));
    // Returning here also protects the statistics below, which divide by the number of files and
    // index into the timings.
    if (files.empty()) {
        std::fprintf(stderr, "no files in %s\n", folder.c_str());
        return 1;
    }
    std::vector<double> milliseconds;
    std::uint64_t total = 0;
    // The clock starts after listing and sorting, so neither counts towards the total.
    const auto start = WallClock::now();
    for (const auto& entry : files) {
        const auto opened = WallClock::now();
        auto file = session.openFile(entry.path);
        std::uint64_t offset = 0;
        for (;;) {
            // With full blocks, a file of 100,000 bytes takes three reads: 65,536 bytes, 34,464
            // bytes and the empty one that ends the loop.
            const Bytes bytes = file->read(offset, 65536).get();
            if (bytes.empty()) {
                break;
            }
            offset += bytes.size();
        }
        file->close();
        total += offset;
        milliseconds.push_back(secondsSince(opened) * 1000.0);
    }
    const double seconds = secondsSince(start);
    // The median, the 90th percentile and the maximum are picked by position, so the timings must
    // be in ascending order first.
    std::sort(milliseconds.begin(), milliseconds.end());
    const double mean = std::accumulate(milliseconds.begin(), milliseconds.end(), 0.0) / milliseconds.size();
    // With 100 files the median is the element at index 50 and the 90th percentile the one at
    // index 90. With a single file both indexes are 0, and neither can reach the size of the list.
    std::printf("files=%zu bytes=%llu seconds=%.3f mean_ms=%.2f median_ms=%.2f p90_ms=%.2f max_ms=%.2f\n",
                milliseconds.size(), static_cast<unsigned long long>(total), seconds, mean,
                milliseconds[milliseconds.size() / 2], milliseconds[milliseconds.size() * 9 / 10],
                milliseconds.back());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    tuneAllocatorForTransfers(); // as the engine's programs start
    std::map<std::string, std::string> options;
    std::string mode;
    bool implicitTLS = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Tested before the general case because this flag takes no value and would otherwise
        // swallow the next argument.
        if (argument == "--implicit") {
            implicitTLS = true;
        } else if (argument.starts_with("--") && i + 1 < argc) {
            // The next argument becomes the value whatever it looks like, and a repeated option
            // keeps its last value. An option at the very end has no value, so it falls through
            // and is refused as a mode.
            options[argument.substr(2)] = argv[++i];
        } else if (mode.empty()) {
            mode = argument;
        } else {
            usage();
        }
    }
    const char* password = std::getenv("QM_PASSWORD");
    if (password == nullptr || !options.count("host") || !options.count("port") || !options.count("user") ||
        !options.count("certificate") || (mode != "large" && mode != "small")) {
        usage();
    }

    try {
        auto profile = ConnectionProfile::make(
            UUID::random(), "Benchmark", options["host"],
            static_cast<std::uint16_t>(std::stoi(options["port"])), options["user"],
            implicitTLS ? ConnectionProtocol::ftpsImplicit : ConnectionProtocol::ftpsExplicit,
            AuthenticationMethod::password, UUID::random(), "/", 1);
        // The certificate has to be approved on the profile before connect is given that profile.
        profile.approveCertificate(bytesOf(readFile(options["certificate"])));
        const auto connected = WallClock::now();
        auto session = FTPSConnection::connect(profile, ConnectionCredential::password(password), {});
        std::fprintf(stderr, "connected in %.3f s\n", secondsSince(connected));
        // A missing path or folder isn't caught by the usage check: at() throws, and the handler
        // below reports it with status 1. The defaults are blocks of 1 MiB and 100 files.
        const int status =
            mode == "large" ? readLarge(*session, options.at("path"),
                                        static_cast<std::uint32_t>(std::stoul(
                                            options.count("block") ? options["block"] : "1048576")))
                            : readSmall(*session, options.at("folder"),
                                        static_cast<std::size_t>(
                                            std::stoul(options.count("count") ? options["count"] : "100")));
        session->close();
        return status;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "failed: %s (%s)\n", error.what(), diagnosticText(error).c_str());
        return 1;
    }
}
