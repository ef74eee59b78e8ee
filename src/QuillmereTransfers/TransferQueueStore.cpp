#include "QuillmereTransfers/TransferQueueStore.h"

#include "QuillmereCore/DurableFile.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace quillmere {
namespace {

// The journal entry of one commit; empty when nothing changed.
Json commitOf(const TransferQueueSnapshot& snapshot, const TransferQueueChange& change) {
    Json commit = Json::object();
    if (change.instances) {
        Json instances = Json::array();
        for (const ConnectionInstance& instance : snapshot.instances) {
            instances.push_back(toJson(instance));
        }
        commit["instances"] = std::move(instances);
    }
    if (!change.jobs.empty()) {
        Json jobs = Json::array();
        for (const std::size_t position : change.jobs) {
            jobs.push_back(toJson(snapshot.jobs.at(position)));
        }
        commit["jobs"] = std::move(jobs);
    }
    if (!change.removedJobs.empty()) {
        Json removed = Json::array();
        for (const UUID& id : change.removedJobs) {
            removed.push_back(json::encodeUUID(id));
        }
        commit["removed"] = std::move(removed);
    }
    return commit;
}

std::filesystem::path journalBeside(std::filesystem::path path) {
    return path.replace_extension(".journal");
}

} // namespace

JSONTransferQueueStore::JSONTransferQueueStore(std::filesystem::path path)
    : path_(std::move(path)), journal_(journalBeside(path_)) {}

std::optional<TransferQueueSnapshot> JSONTransferQueueStore::load() {
    std::string contents;
    try {
        contents = readFile(path_);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) {
            snapshotDigest_.reset();
            return std::nullopt;
        }
        throw;
    }
    TransferQueueSnapshot snapshot = transferQueueSnapshotFromJson(json::parse(contents));
    const std::string digest = TransferQueueJournal::digestOf(contents);
    journal_.replay(snapshot, digest);
    snapshotDigest_ = digest;
    snapshotLength_ = contents.size();
    return snapshot;
}

void JSONTransferQueueStore::save(const TransferQueueSnapshot& snapshot) {
    const std::string contents = json::serialize(toJson(snapshot));
    const std::string digest = TransferQueueJournal::digestOf(contents);
    if (snapshotDigest_ == digest) {
        // The queue file holds these very contents already, and the journal's commits lead from them to the
        // queue as it was before this change: emptying the journal is the whole save. Rewriting the file
        // first would leave a moment in which a crash replays those commits and loses this change.
        journal_.discard();
        return;
    }
    if (!journal_.isCurrent()) {
        // Whatever the journal holds names an earlier queue file, whose contents these may be again.
        journal_.discard();
    }
    if (path_.has_parent_path()) {
        std::filesystem::create_directories(path_.parent_path());
    }
    writeFileAtomically(path_, contents);
    bytesWritten_ += contents.size();
    snapshotDigest_ = digest;
    snapshotLength_ = contents.size();
    journal_.restart();
}

void JSONTransferQueueStore::saveChange(const TransferQueueSnapshot& snapshot,
                                        const TransferQueueChange& change) {
    if (change.reordered || !snapshotDigest_ || !journal_.isUsable()) {
        save(snapshot);
        return;
    }
    const Json commit = commitOf(snapshot, change);
    if (commit.empty()) {
        return;
    }
    const std::string text = json::serialize(commit);
    const std::uint64_t limit = std::max(snapshotLength_, minimumJournalLimit);
    if (journal_.length() + TransferQueueJournal::entryLength(text.size()) > limit) {
        save(snapshot);
        return;
    }
    bytesWritten_ += journal_.append(text, *snapshotDigest_);
}

void JSONTransferQueueStore::compact(const TransferQueueSnapshot& snapshot) {
    if (journal_.holdsCommits() || !journal_.isUsable()) {
        save(snapshot);
    }
}

} // namespace quillmere
