// Reads one remote file through an SFTP session into memory with the download engine's read pipeline (pieces
// of 64 KiB, 4 MiB in flight at first, more as the round trip asks, up to --window, by default the engine's
// own limit), and prints the throughput: the engine's transport without its disk.
//
// usage: quillmere-sftp-bench --host H --port P --user U (--password W | --key FILE) --host-key LINE
//                             --path REMOTE [--window BYTES] [--verify]

#include "QuillmereCore/AllocatorTuning.h"
#include "QuillmereCore/Clock.h"
#include "QuillmereCore/Crypto.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereSFTP/SFTPConnection.h"
#include "QuillmereSFTP/SFTPLogSink.h"
#include "QuillmereTransfers/Download/DownloadWorker.h"
#include "QuillmereTransfers/Download/RemoteReadPipeline.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace quillmere;

// The benchmark's own output is the figures; the connection's log records are not wanted on stderr.
class SilentLog final : public SFTPLogSink {
public:
    void write(LogLevel, std::string_view, const std::source_location&) override {}
};

[[noreturn]] void usage() {
    std::cerr << "usage: quillmere-sftp-bench --host H --port P --user U (--password W | --key FILE) "
                 "--host-key LINE --path REMOTE [--window BYTES] [--verify]\n";
    std::exit(2);
}

std::map<std::string, std::string> parse(int argc, char** argv) {
    std::map<std::string, std::string> options;
    for (int index = 1; index < argc; ++index) {
        const std::string name = argv[index];
        if (name == "--verify") {
            options[name] = "1";
        } else if (name.rfind("--", 0) == 0 && index + 1 < argc) {
            options[name] = argv[++index];
        } else {
            usage();
        }
    }
    for (const char* required : {"--host", "--port", "--user", "--host-key", "--path"}) {
        if (!options.contains(required)) {
            usage();
        }
    }
    if (!options.contains("--password") && !options.contains("--key")) {
        usage();
    }
    return options;
}

} // namespace

int main(int argc, char** argv) {
    tuneAllocatorForTransfers(); // as the engine's programs start
    const auto options = parse(argc, argv);
    const std::uint64_t window =
        options.contains("--window")
            ? std::stoull(options.at("--window"))
            : DownloadWorkerSettings{}.maximumReadsInFlight * RemoteReadPipeline::pieceLength;
    const bool verify = options.contains("--verify");

    auto profile = ConnectionProfile::make(
        UUID::random(), "bench", options.at("--host"), std::uint16_t(std::stoul(options.at("--port"))),
        options.at("--user"), ConnectionProtocol::sftp, AuthenticationMethod::password, UUID::random(), ".",
        1, options.at("--host-key"));
    const auto credential = options.contains("--password")
                                ? ConnectionCredential::password(options.at("--password"))
                                : ConnectionCredential::privateKey(bytesOf(readFile(options.at("--key"))));
    SFTPConnection::Settings settings;
    settings.log = std::make_shared<SilentLog>();

    try {
        const auto connectStart = std::chrono::steady_clock::now();
        auto session = SFTPConnection::open(profile, credential, {}, settings);
        auto file = session->openFile(options.at("--path"));
        const std::uint64_t size = file->attributes().byteCount;
        const auto start = std::chrono::steady_clock::now();

        SHA256Hasher hasher;
        std::uint64_t total = 0;
        const SystemClock clock;
        RemoteReadPipeline pipeline(
            *file, 0, size, std::max<std::uint64_t>(window / RemoteReadPipeline::pieceLength, 1), {}, clock);
        while (total < size) {
            const Bytes bytes = pipeline.next();
            if (verify) {
                hasher.update(bytes.data(), bytes.size());
            }
            total += bytes.size();
        }
        const auto end = std::chrono::steady_clock::now();
        file->close();
        session->close();

        const double seconds = std::chrono::duration<double>(end - start).count();
        const double connectSeconds = std::chrono::duration<double>(start - connectStart).count();
        std::printf("bytes=%llu seconds=%.3f MiB/s=%.1f connect_seconds=%.3f",
                    static_cast<unsigned long long>(total), seconds, double(total) / seconds / (1024 * 1024),
                    connectSeconds);
        if (verify) {
            std::printf(" sha256=%s", hexString(hasher.finish()).c_str());
        }
        std::printf("\n");
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "failed: " << diagnosticText(error) << "\n";
        return 1;
    }
}
