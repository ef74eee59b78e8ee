// Fills a data folder the way a long-used installation looks: saved connections and a queue of finished
// downloads spread over connection instances, for the start-up and memory benchmarks.
//   quillmere-seed-data-folder DATA_FOLDER JOBS CONNECTIONS
#include "QuillmereConnections/ConnectionStore.h"
#include "QuillmereTransfers/Queue/TransferQueueStore.h"

#include <cstdio>
#include <string>

using namespace quillmere;

// Writes both stores straight to disk without starting an engine: the connections one by one, then
// the whole queue in a single save at the end. Each run draws new random ids for its profiles and
// instances.
int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s DATA_FOLDER JOBS CONNECTIONS\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const int jobs = std::stoi(argv[2]);
    const int connections = std::stoi(argv[3]);
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);

    ConnectionStore store(ConnectionStore::fileIn(folder));
    TransferQueueSnapshot queue = TransferQueueSnapshot::empty();
    for (int index = 0; index < connections; ++index) {
        const std::string number = std::to_string(index + 1);
        const ConnectionProfile profile = ConnectionProfile::make(
            UUID::random(), "Server " + number, "files" + number + ".example.com", std::nullopt, "ann",
            ConnectionProtocol::sftp, AuthenticationMethod::password, UUID::random(), "/srv/data", 4);
        store.save(profile);
        // The instance carries the same profile that was just saved, so the queue and the
        // connection store agree on its id.
        queue.instances.emplace_back(UUID::random(), profile, 1);
    }
    const URL destination = URL::fileURL("/home/ann/Downloads", true);
    // Jobs go round the instances: with 3 connections, jobs 0 to 4 land on instances 0, 1, 2, 0,
    // 1. With no connections the modulo would divide by zero, so the loop is skipped and the queue
    // is saved without jobs.
    for (int index = 0; index < jobs && connections > 0; ++index) {
        const std::string name = "file-" + std::to_string(index) + ".bin";
        TransferJob job =
            TransferJob::make(queue.instances[static_cast<std::size_t>(index % connections)].id,
                              "/srv/data/" + name, DownloadDestination{destination, std::nullopt, name},
                              RemoteFileVersion{1'048'576, Date{700000000}}, RemoteEntryKind::file);
        // The durable count equals the size in the job's remote version, as for a download that
        // ran to its end.
        job.durableByteCount = 1'048'576;
        job.state = TransferState::completed(destination.appendingPathComponent(name));
        queue.jobs.push_back(std::move(job));
    }
    JSONTransferQueueStore(folder / "transfers.json").save(queue);
    return 0;
}
