// Times the service client's diagnostic upload of one archive to the loopback upload service and measures
// the client's peak memory above its baseline (the peak after a small warm-up upload, so that libcurl's
// and OpenSSL's one-time set-up counts as baseline). Prints one line per figure with its target.
//
//   quillmere-upload-bench PORT [MEBIBYTES] [ROUNDS]      (defaults: 50, 3)
#include "QuillmereBackend/BackendClient.h"
#include "QuillmereBackend/DeviceIdentity.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace quillmere;

namespace {

// The two limits are compared differently: the median time must stay below its limit, while the
// memory growth may equal its own.
constexpr double targetSeconds = 2.0;
constexpr double targetMebibytes = 8.0;

// Linux gives ru_maxrss in KiB, so 20,480 becomes 20.0 MiB. The value is the highest point of the
// process so far and never falls, so a baseline has to be read before the work it is compared
// with.
double peakMebibytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A file of `size` pseudo-random bytes, written in small pieces so that making it does not raise the peak.
void makeArchive(const std::filesystem::path& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror("open");
        std::exit(1);
    }
    std::vector<unsigned char> piece(64 * 1024);
    // The fixed seed gives the same bytes on every run. It must not be zero, since shifts and
    // exclusive-ors of zero stay zero and the file would hold nothing else.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (std::uint64_t written = 0; written < size;) {
        for (auto& byte : piece) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            byte = static_cast<unsigned char>(state);
        }
        // The last piece is cut to what remains: 50 MiB takes 800 full pieces, while the
        // 1,024-byte warm-up file takes one piece of 1,024 bytes.
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - written));
        // A short write is treated like a failed one and ends the program, so an archive is never
        // smaller than asked for.
        if (::write(fd, piece.data(), length) != static_cast<ssize_t>(length)) {
            std::perror("write");
            std::exit(1);
        }
        written += length;
    }
    ::fsync(fd);
    ::close(fd);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: quillmere-upload-bench PORT [MEBIBYTES] [ROUNDS]\n";
        return 2;
    }
    const std::string port = argv[1];
    const std::uint64_t mebibytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;

    // An array and not a pointer to a literal, because mkdtemp() writes the chosen name into it.
    char folderTemplate[] = "/tmp/quillmere-upload-bench-XXXXXX";
    if (::mkdtemp(folderTemplate) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path folder = folderTemplate;
    const auto warmUp = folder / "warm-up.zip";
    const auto archive = folder / "archive.zip";
    makeArchive(warmUp, 1024);
    makeArchive(archive, mebibytes * 1024 * 1024);

    TransportOptions options;
    options.schemes = "http";
    const BackendClient client(BackendConfiguration("http://127.0.0.1:" + port, "X-Quillmere"),
                               ClientIdentity::current(), [options] { return options; });
    const DeviceDescription device{"bench-device", "bench", "bench", "C"};
    // This has to come before the baseline: whatever the first upload sets up once is then part of
    // the baseline and not of the growth.
    client.submitDiagnostics(warmUp, "warm-up", "", device, std::nullopt);
    const double baseline = peakMebibytes();

    std::vector<double> seconds;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        const DiagnosticReceipt receipt =
            client.submitDiagnostics(archive, "bench", "", device, std::nullopt);
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // The loopback service puts the number of bytes it counted into `receivedAt`, so 50 MiB
        // must come back as "52428800". Anything else means that the archive did not arrive whole
        // and the timing is worthless.
        if (receipt.receivedAt != std::to_string(mebibytes * 1024 * 1024)) {
            std::cerr << "the service received " << receipt.receivedAt << " bytes\n";
            return 1;
        }
    }
    // Covers all the rounds together, since the peak keeps the highest value that any of them
    // reached.
    const double growth = peakMebibytes() - baseline;
    std::filesystem::remove_all(folder);

    std::sort(seconds.begin(), seconds.end());
    // The middle of the sorted times: index 1 of 3 rounds. With an even number it is the upper of
    // the two middle ones, index 2 of 4.
    const double median = seconds[seconds.size() / 2];
    std::printf(
        "upload of %llu MiB: median %.3f s of %d rounds (fastest %.3f s, slowest %.3f s); target under "
        "%.0f s: %s\n",
        static_cast<unsigned long long>(mebibytes), median, rounds, seconds.front(), seconds.back(),
        targetSeconds, median < targetSeconds ? "met" : "missed");
    std::printf("client peak memory: %.1f MiB above its baseline of %.1f MiB; target within %.0f MiB: %s\n",
                growth, baseline, targetMebibytes, growth <= targetMebibytes ? "met" : "missed");
    // Both targets must be met for status 0. A missed target and a failed upload both give 1, and
    // wrong usage gives 2.
    return median < targetSeconds && growth <= targetMebibytes ? 0 : 1;
}
