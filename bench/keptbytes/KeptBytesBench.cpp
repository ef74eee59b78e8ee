// usage: quillmere-bench-kept-bytes FOLDER [ROUNDS]
//
// Makes, in FOLDER (on the disk to measure), a 1 GiB partial file and a folder of 2,000 files of 100 KB with
// the records their checkpoints would have made, then times a later start's judgement of them: the full
// check (every durable byte read against its digests) and the check a change time spares, each cold (the
// page cache dropped first, which needs root) and warm. Prints ms and MiB/s per run.
#include "QuillmereCore/FileDescriptor.h"
#include "QuillmereCore/UUID.h"
#include "QuillmereTransfers/Disk/ItemOwnership.h"
#include "QuillmereTransfers/Disk/KeptStamp.h"
#include "QuillmereTransfers/Disk/LocalFolder.h"
#include "QuillmereTransfers/Download/WrittenBytes.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace quillmere;
namespace fs = std::filesystem;

constexpr std::uint64_t largeLength = 1ULL << 30;
constexpr std::size_t smallCount = 2000;
constexpr std::uint64_t smallLength = 100'000;
constexpr std::size_t piece = 65'536;

struct Kept {
    std::string name;
    ItemRecord record;
};

// Writes `length` bytes to `name` in `folder` as a copy does, durably, and returns what its checkpoint
// records.
Kept make(const LocalFolder& folder, const std::string& name, std::uint64_t length, std::uint32_t seed) {
    const FileDescriptor file = folder.createFile(name, O_WRONLY | O_TRUNC, 0644);
    WrittenBytes written;
    std::uint32_t state = seed * 2'654'435'761U + 1;
    for (std::uint64_t at = 0; at < length; at += piece) {
        Bytes bytes(static_cast<std::size_t>(std::min<std::uint64_t>(piece, length - at)));
        for (std::uint8_t& byte : bytes) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            byte = static_cast<std::uint8_t>(state);
        }
        if (::pwrite(file.get(), bytes.data(), bytes.size(), static_cast<off_t>(at)) !=
            static_cast<ssize_t>(bytes.size())) {
            std::perror("pwrite");
            std::exit(1);
        }
        written.append(std::move(bytes));
    }
    ::fsync(file.get());
    const WrittenBytes::Proof proof = written.proofThrough(length);
    ItemRecord record;
    record.made = ItemRecord::Made::file;
    record.durableBytes = length;
    record.durableSample = proof.sample;
    record.durableDigest = proof.digest;
    record.leftStamp = KeptStamp::of(file.get());
    return {name, record};
}

void dropCaches() {
    ::sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

// One later start's judgement of every file: a run of its own, which has proven none of them yet.
double judge(const LocalFolder& folder, std::vector<Kept> kept, bool stamped, bool stampsProve) {
    ItemOwnership owner(UUID::random(), nullptr, folder);
    owner.trustChangeTimes(stampsProve);
    const auto start = std::chrono::steady_clock::now();
    for (Kept& each : kept) {
        if (!stamped) {
            each.record.leftStamp.reset();
        }
        const FileDescriptor item = folder.openItem(each.name);
        const LocalIdentity identity = owner.identityOf(item.get());
        each.record.identity = identity;
        if (owner.claim(each.record, identity, ItemOwnership::Place::visible, item.get()) !=
            ItemOwnership::Claim::ours) {
            std::fprintf(stderr, "%s: not proven\n", each.name.c_str());
            std::exit(1);
        }
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER [ROUNDS]\n", argv[0]);
        return 2;
    }
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const fs::path root = fs::path(argv[1]) / "kept-bytes-bench";
    fs::remove_all(root);
    fs::create_directories(root / "folder");
    const LocalFolder top = LocalFolder::open(root.string());
    const LocalFolder small = LocalFolder::open((root / "folder").string());
    const std::vector<Kept> large{make(top, "big.partial", largeLength, 1)};
    std::vector<Kept> many;
    for (std::size_t i = 0; i < smallCount; ++i) {
        many.push_back(
            make(small, "file" + std::to_string(i), smallLength, static_cast<std::uint32_t>(i + 2)));
    }
    const bool stampsProve = KeptStamp::changeTimesProveIn(top, ".quillmere-probe times");
    std::printf("change times prove files unwritten here: %s\n", stampsProve ? "yes" : "no");
    struct Scenario {
        const char* name;
        const LocalFolder& folder;
        const std::vector<Kept>& kept;
        double mebibytes;
    };
    const Scenario scenarios[] = {
        {"1 GiB partial", top, large, static_cast<double>(largeLength) / 1048576.0},
        {"2,000 files of 100 KB", small, many, static_cast<double>(smallCount * smallLength) / 1048576.0},
    };
    for (int round = 1; round <= rounds; ++round) {
        for (const Scenario& scenario : scenarios) {
            for (const bool stamped : {false, true}) {
                for (const bool cold : {true, false}) {
                    if (cold) {
                        dropCaches();
                    }
                    const double ms = judge(scenario.folder, scenario.kept, stamped, stampsProve);
                    std::printf("round %d  %-22s %-22s %-5s %9.1f ms %9.1f MiB/s\n", round, scenario.name,
                                stamped ? "change time unchanged" : "full check", cold ? "cold" : "warm", ms,
                                scenario.mebibytes / (ms / 1000.0));
                }
            }
        }
    }
    fs::remove_all(root);
    return 0;
}
